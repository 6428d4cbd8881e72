/*
 * Checks whether a package folder can run on the systems it is meant for, using what readelf
 * prints. readPackage() runs the tool on the launcher and on the libraries in lib, parseReadelf()
 * turns the text into facts, and problemsOf() compares these with the system libraries and version
 * floors stated here. problemsOf() touches no disk, so the rules can be applied to facts made by
 * hand. Faults of the package come back as sentences, while a tool that cannot be run or fails
 * throws.
 */
#include "package/elf_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kestrune::package {

namespace fs = std::filesystem;

// The newest version of each symbol family that a binary may ask for, keyed by the part before the
// underscore. A version equal to its floor is accepted.
const std::map<std::string, std::string>& systemFloors() {
  static const std::map<std::string, std::string> floors = {
      {"GLIBC", "2.34"},
      {"GLIBCXX", "3.4.29"},
      {"CXXABI", "1.3.13"},
      {"GCC", "7.0.0"},
  };
  return floors;
}

// Matches the whole soname, number included: another major version of the same library is not the
// system's.
bool isSystemLibrary(const std::string& soname) {
  static const std::set<std::string> system = {
      "libc.so.6",      "libm.so.6",     "ld-linux-x86-64.so.2",
      "libstdc++.so.6", "libgcc_s.so.1",
  };
  return system.count(soname) != 0;
}

namespace {

// "3.4.29" becomes {3, 4, 29}. An empty or non-numeric part makes std::stol throw, so callers pass
// digits and dots only.
std::vector<long> numbers(const std::string& version) {
  std::vector<long> parts;
  std::istringstream in(version);
  for (std::string part; std::getline(in, part, '.');) {
    parts.push_back(std::stol(part));
  }
  return parts;
}

std::vector<std::string> splitPath(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  return parts;
}

}  // namespace

// posix_spawn does not search PATH, so argv[0] has to be a path to the program. A non-zero exit is
// left to the caller; only a failure to start throws.
e2e::Result runCommand(std::vector<std::string> argv) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child, which gets just the duplicates
  // made below as its descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  std::vector<char*> args = e2e::execVector(argv);
  std::vector<std::string> env_text;
  std::vector<char*> env = e2e::execVector(env_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // The parent's write ends are closed by now; while they were open, the pipes could not reach end
  // of file when the child exits.
  return e2e::collect(pid, out[0], err[0], std::chrono::seconds(60));
}

// Throws on a non-zero exit, so that a failed tool is not mistaken for one that had nothing to
// report.
std::string commandOutput(std::vector<std::string> argv) {
  const e2e::Result r = runCommand(argv);
  if (r.status != 0) {
    throw std::runtime_error(argv[0] + " " + argv.back() + " failed: " + r.err);
  }
  return r.out;
}

// Compares number by number: 2.4 is older than 2.34, though as text it would sort after it. With
// equal leading parts the longer one is newer, so 2.34.1 is newer than 2.34.
bool newerThan(const std::string& version, const std::string& floor) {
  return numbers(version) > numbers(floor);
}

// Reads line by line and remembers two things: whether it is in the version needs section, and
// which library's versions are being listed.
ElfFacts parseReadelf(const std::string& text) {
  // From "(NEEDED) Shared library: [libm.so.6]" it takes the tag and the text in the brackets.
  static const std::regex dynamic(
      R"(\((NEEDED|RUNPATH|RPATH)\)\s+[^\[]*\[([^\]]*)\])");
  static const std::regex file(R"(Version: \d+\s+File: (\S+))");
  static const std::regex name(R"(^\s*0x[0-9a-f]+:\s+Name: (\S+))");
  ElfFacts facts;
  bool in_needs = false;
  std::string current;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find("Version needs section") != std::string::npos) {
      in_needs = true;
    } else if (line.find("Version definition section") != std::string::npos ||
               line.find("Version symbols section") != std::string::npos) {
      // Versions a library defines are also printed with names; leaving the section keeps them
      // from being read as needs.
      in_needs = false;
    } else if (std::regex_search(line, m, dynamic)) {
      if (m[1] == "NEEDED") facts.needed.push_back(m[2]);
      if (m[1] == "RUNPATH") facts.runpath = splitPath(m[2]);
      if (m[1] == "RPATH") facts.rpath = splitPath(m[2]);
    } else if (in_needs && std::regex_search(line, m, file)) {
      // The names that follow belong to this library until the next "File:" line.
      current = m[1];
    } else if (in_needs && !current.empty() &&
               std::regex_search(line, m, name)) {
      facts.versions[current].push_back(m[1]);
    }
  }
  return facts;
}

// -d prints the dynamic section and -V the versions; -W lets lines run wide, which suits a parser
// that works line by line.
ElfFacts readElf(const std::string& readelf, const std::string& path) {
  return parseReadelf(commandOutput({readelf, "-dVW", path}));
}

// The launcher must be there, or reading it throws; lib and licences may be missing and then add
// nothing.
PackageFacts readPackage(const std::string& readelf,
                         const std::string& folder) {
  PackageFacts package;
  package.files["kestrune-launcher"] =
      readElf(readelf, folder + "/kestrune-launcher");
  const std::string lib = folder + "/lib";
  if (fs::is_directory(lib)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(lib)) {
      const std::string name = entry.path().filename().string();
      package.carried.insert(name);
      // is_regular_file() follows links, hence the second test. A link counts as carried under its
      // own name but is not read as a binary of its own.
      if (entry.is_regular_file() && !entry.is_symlink()) {
        package.files[name] = readElf(readelf, entry.path().string());
      }
    }
  }
  const std::string licences = folder + "/licences";
  if (fs::is_directory(licences)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(licences)) {
      // An empty licence file is passed over, so its library is reported as having none.
      if (entry.is_regular_file() && entry.file_size() != 0) {
        package.licences.insert(entry.path().filename().string());
      }
    }
  }
  return package;
}

std::vector<std::string> problemsOf(const PackageFacts& package) {
  // "GLIBC_2.34" splits into GLIBC and 2.34. The whole name must match, so "GLIBC_PRIVATE" does
  // not and ends up as a version without a floor.
  static const std::regex versioned(R"(([A-Z]+)_([0-9]+(\.[0-9]+)*))");
  std::vector<std::string> problems;
  // A set, so a library needed by several binaries is checked for its licence once. One that is
  // carried but not needed is not checked.
  std::set<std::string> carried_needed;
  for (const auto& [shown, facts] : package.files) {
    for (const std::string& needed : facts.needed) {
      if (package.carried.count(needed) != 0) {
        carried_needed.insert(needed);
      } else if (!isSystemLibrary(needed)) {
        problems.push_back(shown + " needs " + needed +
                           ", which is neither the system's nor carried");
      }
    }
    if (!facts.rpath.empty()) {
      problems.push_back(shown +
                         " has a DT_RPATH, which LD_LIBRARY_PATH "
                         "cannot override: only DT_RUNPATH is wanted");
    }
    if (shown == "kestrune-launcher") {
      // Exactly this one entry is accepted: a missing path or an additional one is a problem.
      if (facts.runpath != std::vector<std::string>{"$ORIGIN/lib"}) {
        problems.push_back(shown +
                           " does not find its libraries through "
                           "RUNPATH $ORIGIN/lib alone");
      }
    } else {
      // A library may have no RUNPATH at all, but the entries it has must start at its own folder.
      for (const std::string& entry : facts.runpath) {
        if (entry.rfind("$ORIGIN", 0) != 0) {
          problems.push_back(shown + " looks for libraries in " + entry);
        }
      }
    }
    for (const auto& [from, names] : facts.versions) {
      if (package.carried.count(from) != 0) continue;  // the package's own
      for (const std::string& version : names) {
        std::smatch m;
        const auto floor = std::regex_match(version, m, versioned)
                               ? systemFloors().find(m[1])
                               : systemFloors().end();
        // Comes before the comparison, which needs a floor to read. An unknown family or form is
        // reported, not let through.
        if (floor == systemFloors().end()) {
          problems.push_back(shown + " asks " + from + " for " + version +
                             ", a version no floor is stated for");
        } else if (newerThan(m[2], floor->second)) {
          problems.push_back(shown + " asks " + from + " for " + version +
                             ", newer than " + floor->first + "_" +
                             floor->second);
        }
      }
    }
  }
  for (const std::string& name : carried_needed) {
    if (package.licences.count(name + ".copyright") == 0) {
      problems.push_back(name + " is carried without its licence");
    }
  }
  return problems;
}

// An empty result means that no rule was broken.
std::vector<std::string> packageProblems(const std::string& readelf,
                                         const std::string& folder) {
  return problemsOf(readPackage(readelf, folder));
}

}  // namespace kestrune::package
