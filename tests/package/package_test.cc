// The release archive as a player's machine gets it: unpacked (by the
// package_archive fixture) into a folder of its own, its launcher run where
// the build machine's libraries cannot be found, and its files read for what
// they ask of the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "package/elf_check.h"

namespace kestrune::package {
namespace {

namespace fs = std::filesystem;
using e2e::Result;
using e2e::Sandbox;

// The unpacked archive's launcher folder.
const std::string kUnpacked = KESTRUNE_PACKAGE_UNPACKED;
// Nothing is put between kUnpacked and the prefix, so the prefix has to bring its own leading
// slash. The definition must stay below kUnpacked's: constants of one file are initialised in the
// order they are written.
const std::string kLauncherFolder =
    kUnpacked + KESTRUNE_PACKAGE_PREFIX "/" KESTRUNE_PACKAGE_LAUNCHER_DIR;

// The folders the loader looks in and the libraries of the build that a
// player's system need not have.
std::vector<std::string> hiderArguments(const std::string& empty) {
  // The order is the hider's own: the empty file, the folders, "--", the names, "--". The list
  // ends with the second "--", so a program and its arguments can follow directly.
  std::vector<std::string> args = {KESTRUNE_HIDE_LIBRARIES, empty};
  // A folder this machine lacks is skipped by the hider. Where /lib is a link to /usr/lib, the
  // same files are just covered twice.
  for (const char* folder :
       {"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib",
        "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
        KESTRUNE_BUILD_LIBRARY_DIRS}) {
    args.emplace_back(folder);
  }
  args.emplace_back("--");
  // Named without ".so", as the hider adds the dot itself: "libsimdjson" covers
  // "libsimdjson.so.14" but would not cover "libsimdjson-extra.so".
  args.emplace_back("libsimdjson");
  args.emplace_back("libutf8proc");
  args.emplace_back("--");
  return args;
}

// Each test gets a sandbox whose runner is the hider, set up before the test chooses with
// installLauncher what lies beside the launcher. When SetUp fails or skips, the test's body does
// not run.
class HiddenLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kLauncherFolder + "/kestrune-launcher"))
        << "no unpacked archive in " << kUnpacked
        << ": run through ctest, whose package_archive test makes it";
    // The file has to exist before the hider runs, because it is the source of the mounts laid
    // over the libraries.
    const std::string empty = box_.root + "/empty";
    e2e::writeFile(empty, "");
    box_.runner = hiderArguments(empty);
    // The namespace itself, tried once with nothing to run.
    std::vector<std::string> check = box_.runner;
    // The hider looks for "--check" only as its first argument, so it goes right behind the
    // program's path. The insertion is made in a copy; box_.runner must stay without it, or the
    // launcher would never be run.
    check.insert(check.begin() + 1, "--check");
    const Result r = runCommand(check);
    // 77 is the hider's answer when the machine allows no mount namespace, which says nothing
    // about the package. Its other failures, such as 2 when no library was found to hide, fail the
    // test below instead of skipping it.
    if (r.status == 77) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The installed launcher in place of the build's, with `carried` (the
  // archive's lib folder) beside it when asked.
  void installLauncher(bool carried) {
    // Without overwrite_existing, copy_file throws when a launcher is already there.
    fs::copy_file(kLauncherFolder + "/kestrune-launcher", box_.launcher,
                  fs::copy_options::overwrite_existing);
    if (carried) {
      // The launcher's RUNPATH is $ORIGIN/lib, which the loader resolves from the folder of the
      // running file, so "lib" has to be its neighbour. copy_symlinks keeps the soname links as
      // links, as in the archive.
      fs::copy(kLauncherFolder + "/lib",
               fs::path(box_.launcher).parent_path() / "lib",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

  Sandbox box_;
};

TEST_F(HiddenLibraries, FirstAndReuseLaunchOfTheInstalledLauncher) {
  installLauncher(true);
  const Result first = box_.run();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, e2e::readyLine(box_));
  // The client, on its own once the launcher has gone, writes its start.
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        return e2e::stubStarts(box_.multiplayer + "/client.log").size() == 1;
      },
      std::chrono::seconds(30)));

  // The same sandbox is used again, so what the first launch left running is still there. A second
  // service would write a second start to service.log and make the count below 2.
  const Result reuse = box_.run();
  ASSERT_EQ(reuse.status, 0) << reuse.err;
  EXPECT_EQ(reuse.out, e2e::readyLine(box_));
  // The service of the first launch answered the second.
  EXPECT_EQ(e2e::stubStarts(box_.multiplayer + "/service.log").size(), 1U);
}

// Shows that the namespace hides what it should: without the library the
// package carries, the loader finds none on the machine either.
TEST_F(HiddenLibraries, LauncherWithoutItsCarriedLibraryDoesNotStart) {
  installLauncher(false);
  const Result r = box_.run();
  // 127 is the dynamic loader's status for a missing library, but also the hider's when it cannot
  // run the program. The library's name in the error text tells the two apart.
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("libsimdjson.so.14"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(PackageFiles, AskTheSystemOnlyForItsRuntimesAtTheFloors) {
  std::vector<std::string> problems;
  ASSERT_NO_THROW(problems =
                      packageProblems(KESTRUNE_READELF, kLauncherFolder));
  // Compared with an empty list, not tested with empty(), so that a failure prints the faults
  // found.
  EXPECT_EQ(problems, std::vector<std::string>{});
  // The launcher carries one library and links utf8proc in.
  const ElfFacts launcher =
      readElf(KESTRUNE_READELF, kLauncherFolder + "/kestrune-launcher");
  EXPECT_NE(std::find(launcher.needed.begin(), launcher.needed.end(),
                      "libsimdjson.so.14"),
            launcher.needed.end());
  // The package check alone would accept utf8proc as a carried library with its licence; this loop
  // holds the launcher to having it linked in.
  for (const std::string& needed : launcher.needed) {
    EXPECT_EQ(needed.find("utf8proc"), std::string::npos);
  }
  // A library linked in leaves no file in "lib" for the package check to ask a licence for, so its
  // licence is looked for here by name.
  EXPECT_TRUE(fs::is_regular_file(kLauncherFolder +
                                  "/licences/libutf8proc.a.copyright"));
}

// Each way a package can ask a player's system for more than it has.
TEST(ElfCheck, FindsEachFault) {
  // The fields follow ElfFacts: needed, runpath, rpath, versions. GLIBC_2.34 and GLIBCXX_3.4.29
  // sit exactly at the floors, which must still pass.
  const ElfFacts launcher = {
      {"libsimdjson.so.14", "libstdc++.so.6", "libc.so.6"},
      {"$ORIGIN/lib"},
      {},
      {{"libc.so.6", {"GLIBC_2.2.5", "GLIBC_2.34"}},
       {"libstdc++.so.6", {"GLIBCXX_3.4.29", "CXXABI_1.3.13"}}}};
  const ElfFacts carried = {
      {"libstdc++.so.6", "libgcc_s.so.1", "libc.so.6"},
      {},
      {},
      {{"libc.so.6", {"GLIBC_2.14"}}, {"libgcc_s.so.1", {"GCC_3.0"}}}};
  // "lib" holds the soname's link and the real file, so both names are carried, while the facts
  // stand under the real file's name only. The licence is named after the soname, not after
  // libsimdjson.so.14.0.0.
  const PackageFacts sound = {
      {{"kestrune-launcher", launcher}, {"libsimdjson.so.14.0.0", carried}},
      {"libsimdjson.so.14", "libsimdjson.so.14.0.0"},
      {"libsimdjson.so.14.copyright"}};
  // The cases below each add one fault to this package and expect one line, so it must give none
  // by itself.
  ASSERT_EQ(problemsOf(sound), std::vector<std::string>{});

  struct Case {
    const char* fault;
    std::function<void(PackageFacts&)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"glibc newer than the floor",
       [](PackageFacts& p) {
         p.files["kestrune-launcher"].versions["libc.so.6"].push_back(
             "GLIBC_2.36");
       },
       "kestrune-launcher asks libc.so.6 for GLIBC_2.36, newer than "
       "GLIBC_2.34"},
      {"C++ runtime newer than the floor, from a carried library",
       [](PackageFacts& p) {
         // The carried library has no version needs for libstdc++.so.6 yet, so this creates the
         // entry. 30 is above the floor's 29 in the last number.
         p.files["libsimdjson.so.14.0.0"].versions["libstdc++.so.6"] = {
             "GLIBCXX_3.4.30"};
       },
       "libsimdjson.so.14.0.0 asks libstdc++.so.6 for GLIBCXX_3.4.30, newer "
       "than GLIBCXX_3.4.29"},
      {"a version no floor covers",
       [](PackageFacts& p) {
         p.files["kestrune-launcher"].versions["libc.so.6"].push_back(
             "GLIBC_PRIVATE");
       },
       "kestrune-launcher asks libc.so.6 for GLIBC_PRIVATE, a version no "
       "floor is stated for"},
      {"a library neither the system's nor carried",
       [](PackageFacts& p) {
         p.files["libsimdjson.so.14.0.0"].needed.push_back("libutf8proc.so.2");
       },
       "libsimdjson.so.14.0.0 needs libutf8proc.so.2, which is neither the "
       "system's nor carried"},
      {"DT_RPATH",
       [](PackageFacts& p) {
         p.files["kestrune-launcher"].rpath = {"$ORIGIN/lib"};
       },
       "kestrune-launcher has a DT_RPATH, which LD_LIBRARY_PATH cannot "
       "override: only DT_RUNPATH is wanted"},
      {"the launcher's RUNPATH reaches outside the package",
       [](PackageFacts& p) {
         // $ORIGIN/lib is still there and still first; the added folder alone makes the fault.
         p.files["kestrune-launcher"].runpath.push_back("/usr/local/lib");
       },
       "kestrune-launcher does not find its libraries through RUNPATH "
       "$ORIGIN/lib alone"},
      {"a carried library looks outside the package",
       [](PackageFacts& p) {
         p.files["libsimdjson.so.14.0.0"].runpath = {"/opt/lib"};
       },
       "libsimdjson.so.14.0.0 looks for libraries in /opt/lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    PackageFacts faulty = sound;
    c.make(faulty);
    // The whole list is compared, so a fault that is reported twice or sets off a second line
    // fails too.
    EXPECT_EQ(problemsOf(faulty), std::vector<std::string>{c.expected});
  }
}

// The unpacked package, copied without what it carries, is caught.
TEST(PackageFiles, CheckFailsForEachFault) {
  // Unlike the cases above, these change files on disk, so the folder's reading and readelf are
  // tested along with the rules.
  struct Case {
    const char* fault;
    std::function<void(const std::string& folder)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"carried library left out",
       [](const std::string& folder) {
         for (const auto& entry : fs::directory_iterator(folder + "/lib")) {
           // rfind from position 0 can match only at the start of the name. Both the link and the
           // file it names go.
           if (entry.path().filename().string().rfind("libsimdjson", 0) == 0) {
             fs::remove(entry.path());
           }
         }
       },
       "kestrune-launcher needs libsimdjson.so.14, which is neither the "
       "system's nor carried"},
      {"licence left out",
       [](const std::string& folder) {
         fs::remove(folder + "/licences/libsimdjson.so.14.copyright");
       },
       "libsimdjson.so.14 is carried without its licence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    e2e::Sandbox scratch;  // only for its temporary folder
    const std::string folder = scratch.root + "/copy";
    // Each case spoils a copy of its own; the unpacked folder is shared with the other tests and
    // must stay whole.
    fs::copy(kLauncherFolder, folder,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.make(folder);
    const std::vector<std::string> problems =
        packageProblems(KESTRUNE_READELF, folder);
    // Only the expected line is looked for, so further lines about the same spoiled folder do not
    // fail the case.
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.expected),
              problems.end())
        << ::testing::PrintToString(problems);
  }
}

// The archive is laid out for its prefix, and its entry names the launcher
// there, not where cpack staged it.
TEST(PackageFiles, DesktopEntryNamesTheLauncherUnderThePrefix) {
  const std::string entry =
      e2e::readFile(kUnpacked + KESTRUNE_PACKAGE_PREFIX
                    "/share/applications/kestrune-beta.desktop");
  // The line breaks on both sides pin the whole line: a path with the staging folder in front of
  // the prefix would not match.
  EXPECT_NE(
      entry.find("\nExec=\"" KESTRUNE_PACKAGE_PREFIX
                 "/" KESTRUNE_PACKAGE_LAUNCHER_DIR "/kestrune-launcher\"\n"),
      std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nIcon=kestrune-beta\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::is_regular_file(
      kUnpacked + KESTRUNE_PACKAGE_PREFIX
      "/share/icons/hicolor/256x256/apps/kestrune-beta.png"));
}

// Gives the hexadecimal build ID from the file's notes, or an empty string when there is none.
std::string buildId(const std::string& file) {
  static const std::regex id(R"(Build ID: ([0-9a-f]+))");
  // The match points into this string, so it has to live until the ID is copied out.
  const std::string notes = commandOutput({KESTRUNE_READELF, "-nW", file});
  std::smatch m;
  return std::regex_search(notes, m, id) ? m[1].str() : "";
}

TEST(PackageFiles, LauncherIsStrippedAndNamesItsDebugFile) {
  const std::string launcher = kLauncherFolder + "/kestrune-launcher";
  const std::string debug = launcher + ".debug";
  const std::string sections =
      commandOutput({KESTRUNE_READELF, "-SW", launcher});
  EXPECT_EQ(sections.find(" .symtab "), std::string::npos);
  // With no space after it, this finds every section whose name begins ".debug_";
  // ".gnu_debuglink", which must stay, does not match.
  EXPECT_EQ(sections.find(" .debug_"), std::string::npos);
  const std::string link = commandOutput(
      {KESTRUNE_READELF, "--string-dump=.gnu_debuglink", launcher});
  EXPECT_NE(link.find("]  kestrune-launcher.debug\n"), std::string::npos)
      << link;

  // The debug file holds what was stripped, for this very build.
  const std::string kept = commandOutput({KESTRUNE_READELF, "-SW", debug});
  EXPECT_NE(kept.find(" .debug_info "), std::string::npos);
  EXPECT_NE(kept.find(" .symtab "), std::string::npos);
  // Two files without an ID would give equal empty strings, so the launcher's is first shown to
  // exist.
  EXPECT_NE(buildId(launcher), "");
  EXPECT_EQ(buildId(launcher), buildId(debug));
}

TEST(ElfCheck, ReadsNeedsRunpathAndVersionNeeds) {
  // The symbols and definition sections also name versions and a library. GLIBC_2.2.5 and
  // libx.so.1 must not turn up among the needs, which come from the last section alone.
  const std::string text =
      "Dynamic section at offset 0x1 contains 3 entries:\n"
      "  Tag        Type                         Name/Value\n"
      " 0x0000000000000001 (NEEDED)             Shared library: "
      "[libsimdjson.so.14]\n"
      " 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]\n"
      " 0x000000000000001d (RUNPATH)            Library runpath: "
      "[$ORIGIN/lib:/opt/x]\n"
      "\n"
      "Version symbols section '.gnu.version' contains 2 entries:\n"
      "  000:   0 (*local*)       2 (GLIBC_2.2.5)\n"
      "\n"
      "Version definition section '.gnu.version_d' contains 1 entry:\n"
      "  000000: Rev: 1  Flags: BASE  Index: 1  Cnt: 1  Name: libx.so.1\n"
      "\n"
      "Version needs section '.gnu.version_r' contains 2 entries:\n"
      " Addr: 0x0000000000003ff8  Offset: 0x00003ff8  Link: 7 (.dynstr)\n"
      "  000000: Version: 1  File: libstdc++.so.6  Cnt: 2\n"
      "  0x0010:   Name: GLIBCXX_3.4.30  Flags: none  Version: 3\n"
      "  0x0020:   Name: CXXABI_1.3  Flags: none  Version: 4\n"
      "  0x0030: Version: 1  File: libc.so.6  Cnt: 1\n"
      "  0x0040:   Name: GLIBC_2.34  Flags: none  Version: 2\n";
  const ElfFacts facts = parseReadelf(text);
  EXPECT_EQ(facts.needed,
            (std::vector<std::string>{"libsimdjson.so.14", "libc.so.6"}));
  EXPECT_EQ(facts.runpath, (std::vector<std::string>{"$ORIGIN/lib", "/opt/x"}));
  EXPECT_TRUE(facts.rpath.empty());
  // Each Name belongs to the File line last seen above it, so GLIBC_2.34 goes to libc.so.6 and not
  // to libstdc++.so.6.
  const std::map<std::string, std::vector<std::string>> versions = {
      {"libstdc++.so.6", {"GLIBCXX_3.4.30", "CXXABI_1.3"}},
      {"libc.so.6", {"GLIBC_2.34"}}};
  EXPECT_EQ(facts.versions, versions);
}

TEST(ElfCheck, ComparesVersionsNumberByNumber) {
  struct Case {
    const char* version;
    const char* floor;
    bool newer;
  };
  const Case cases[] = {
      {"2.34", "2.34", false},      {"2.35", "2.34", true},
      {"2.4", "2.34", false},       {"2.2.5", "2.34", false},
      {"3.4.30", "3.4.29", true},   {"3.4.3", "3.4.29", false},
      {"3.4.29.1", "3.4.29", true}, {"3", "3.4.29", false},
      {"12.0.0", "7.0.0", true},    {"1.3.13", "1.3.13", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newerThan(c.version, c.floor), c.newer)
        << c.version << " against " << c.floor;
  }
}

}  // namespace
}  // namespace kestrune::package
