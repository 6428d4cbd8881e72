/*
 * Checks how `locateEngine` chooses an executable and its arguments, either from a package or from
 * a project folder given with `--project`. The fixture builds a scratch tree with a package and a
 * working folder, and moves the whole process into `work/sub` so that relative paths have a known
 * base. Each test lays out files, fills a `Context` by hand and calls `locateEngine`, directly for
 * a success or through `missing`, which turns the outcome into a string. The expected failure
 * texts are compared whole, so a change of wording in the launcher breaks these tests.
 */
#include "launcher/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/error.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps two test processes apart. Tests within one process reuse the same path one
    // after another, so each must leave nothing behind for the next.
    root_ = fs::temp_directory_path() /
            ("kestrune-engine-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "pkg/Contents/MacOS");
    fs::create_directories(root_ / "work/sub");
    previous_ = fs::current_path();
    fs::current_path(root_ / "work/sub");
  }
  void TearDown() override {
    // The process leaves the tree before it is deleted. Otherwise its working folder would no
    // longer exist, and the next `SetUp` would fail when it asks for the current path.
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  static void makeExecutable(const fs::path& path, bool executable = true) {
    // The temporary stream closes at the end of this statement, so the file exists before its mode
    // is set. Setting the mode explicitly makes it independent of the umask.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
  }
  platform::PackageFolders package() const {
    return {(root_ / "pkg").string(),
            (root_ / "pkg/Contents/Resources").string()};
  }
  // Returns the description of the `LaunchError`, or the marker "(no failure)" when the lookup
  // succeeds. Any other exception passes through and fails the test.
  std::string missing(const Context& ctx) const {
    try {
      locateEngine(ctx, package());
    } catch (const LaunchError& e) {
      return e.description;
    }
    return "(no failure)";
  }

  fs::path root_;
  fs::path previous_;
};

TEST_F(EngineTest, PackagedModeUsesPacksAndIgnoresGodotBin) {
  const std::string engine =
      (root_ / "pkg/Contents/MacOS/KestruneEngine").string();
  Context ctx;
  // `/bin/sh` is an engine that could be run, so the lookup would succeed here if packaged mode
  // consulted this variable. The failure naming the package's own path shows that it does not.
  ctx.env["GODOT_BIN"] = "/bin/sh";
  ctx.args = {"--no-ui", "--project"};  // last argument: no value
  EXPECT_EQ(missing(ctx), "Godot runtime is missing: " + engine);

  makeExecutable(engine);
  const std::string resources = package().resources;
  fs::create_directories(resources);
  std::ofstream(resources + "/server.pck") << "pack";
  std::ofstream(resources + "/Kestrune_Beta.pck") << "pack";
  const EngineLocation found = locateEngine(ctx, package());
  EXPECT_EQ(found.executable, engine);
  // The two packs go to different processes: the server pack is in `engine_args`, the client pack
  // in `client_args`.
  EXPECT_EQ(found.engine_args, (std::vector<std::string>{
                                   "--main-pack", resources + "/server.pck"}));
  EXPECT_EQ(found.client_args,
            (std::vector<std::string>{"--main-pack",
                                      resources + "/Kestrune_Beta.pck"}));
  EXPECT_FALSE(found.project);
}

// In packaged mode both packs must be regular files this user may read,
// checked after the engine; a project folder needs neither.
TEST_F(EngineTest, PackagedModeNeedsBothPacks) {
  makeExecutable(root_ / "pkg/Contents/MacOS/KestruneEngine");
  const std::string resources = package().resources;
  const std::string server = resources + "/server.pck";
  const std::string client = resources + "/Kestrune_Beta.pck";
  fs::create_directories(resources);
  struct Case {
    const char* what;
    std::function<void()> lay;  // lays out the packs
    std::string expected;       // the failure, or "" for none
    bool as_root_too = true;    // the superuser reads any file
  };
  const auto regular = [](const std::string& path) {
    std::ofstream(path) << "pack";
  };
  const Case cases[] = {
      {"both", [&] { regular(server), regular(client); }, ""},
      {"no server pack", [&] { regular(client); },
       "Game pack is missing: " + server},
      {"no client pack", [&] { regular(server); },
       "Game pack is missing: " + client},
      {"neither: the server pack first", [] {},
       "Game pack is missing: " + server},
      {"dangling link",
       [&] {
         regular(server);
         fs::create_symlink(resources + "/gone.pck", client);
       },
       client + " is a symbolic link whose target does not exist. It was "
                "left as it is."},
      {"link to a pack",
       [&] {
         regular(resources + "/real.pck");
         fs::create_symlink(resources + "/real.pck", server);
         regular(client);
       },
       ""},
      {"folder",
       [&] {
         fs::create_directories(server);
         regular(client);
       },
       server + " is a folder, not a regular file. It was left as it is."},
      {"named pipe",
       [&] {
         regular(server);
         // An ASSERT leaves only the lambda it stands in, so after a failure here the loop below
         // still goes on with this case.
         ASSERT_EQ(::mkfifo(client.c_str(), 0600), 0);
       },
       client + " is a named pipe, not a regular file. It was left as it is."},
      {"unreadable",
       [&] {
         regular(server);
         regular(client);
         fs::permissions(server, fs::perms::none);
       },
       "Could not open " + server + ": Permission denied", false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder. A link left by an earlier case would otherwise make
    // `regular` write through it to its target.
    for (const auto& entry : fs::directory_iterator(resources)) {
      fs::remove_all(entry.path());
    }
    c.lay();
    if (!c.as_root_too && ::geteuid() == 0) continue;
    EXPECT_EQ(missing(Context{}),
              c.expected.empty() ? "(no failure)" : c.expected)
        << c.what;
  }
  // The last case left an unreadable server pack behind, and `proj` was never created. Success
  // here shows that project mode looks at neither.
  Context project;
  project.args = {"--project", (root_ / "proj").string()};
  project.env["GODOT_BIN"] =
      (root_ / "pkg/Contents/MacOS/KestruneEngine").string();
  EXPECT_EQ(missing(project), "(no failure)");
}

TEST_F(EngineTest, NonExecutableEngineIsMissing) {
  const std::string engine =
      (root_ / "pkg/Contents/MacOS/KestruneEngine").string();
  makeExecutable(engine, /*executable=*/false);
  EXPECT_EQ(missing(Context{}), "Godot runtime is missing: " + engine);
  fs::remove(engine);
  // Folders normally carry execute bits, so a check of the permission alone would accept this one.
  fs::create_directories(engine);  // a folder is no engine either
  EXPECT_EQ(missing(Context{}), "Godot runtime is missing: " + engine);
}

TEST_F(EngineTest, ProjectModeStandardisesFolderAndUsesGodotBin) {
  makeExecutable(root_ / "work/godot");
  Context ctx;
  // Resolved from `work/sub`: `../proj` gives `work/proj`, `.` changes nothing, and `x/..` cancels
  // out, leaving `work/proj`. Neither `proj` nor `x` exists, so the path has to be resolved as
  // text.
  ctx.args = {"--project", "../proj/./x/.."};
  ctx.env["GODOT_BIN"] = "../godot";  // relative to the working folder
  const EngineLocation found = locateEngine(ctx, package());
  const std::string project = (root_ / "work/proj").string();
  EXPECT_EQ(found.project, project);
  // The value is returned as it was given, unlike the project path, which comes back absolute.
  EXPECT_EQ(found.executable, "../godot");
  EXPECT_EQ(found.engine_args, (std::vector<std::string>{"--path", project}));
  EXPECT_EQ(found.client_args, found.engine_args);
}

TEST_F(EngineTest, ProjectModeWithoutGodotBinUsesInstalledEngine) {
  Context ctx;
  ctx.args = {"--project", "."};
  const std::string installed = platform::defaultEngine();
  // On a machine with an engine installed the lookup would succeed, so the rest of the test is
  // skipped there.
  if (access(installed.c_str(), X_OK) == 0)
    GTEST_SKIP() << installed << " exists";
  EXPECT_EQ(missing(ctx), "Godot runtime is missing: " + installed);
  ctx.env["GODOT_BIN"] = "";
  EXPECT_EQ(missing(ctx), "Godot runtime is missing: ");
}

}  // namespace
}  // namespace kestrune
