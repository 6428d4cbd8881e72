// What a package's launcher and the libraries it carries ask of the system
// they run on, read from the files with readelf, against what every desktop
// Linux the launcher is meant for has.
#ifndef KESTRUNE_TESTS_PACKAGE_ELF_CHECK_H_
#define KESTRUNE_TESTS_PACKAGE_ELF_CHECK_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace kestrune::package {

// The newest version of each family of symbol versions that the system may
// be asked for: glibc 2.34 and the C++ runtime of GCC 11.
const std::map<std::string, std::string>& systemFloors();

// The libraries, by soname, that the system may be asked for.
bool isSystemLibrary(const std::string& soname);

// `version` ("3.4.30") is newer than `floor` ("3.4.29"), number by number.
bool newerThan(const std::string& version, const std::string& floor);

struct ElfFacts {
  std::vector<std::string> needed;   // DT_NEEDED
  std::vector<std::string> runpath;  // DT_RUNPATH, split at ':'
  std::vector<std::string> rpath;    // DT_RPATH, split at ':'
  // The version needs: library soname -> version names ("GLIBC_2.34").
  std::map<std::string, std::vector<std::string>> versions;
};

// Runs `argv` (argv[0] a path) with an empty environment and no input;
// waits up to a minute.
e2e::Result runCommand(std::vector<std::string> argv);
// runCommand's output; throws when the command fails.
std::string commandOutput(std::vector<std::string> argv);

// Parses `readelf -dVW` output.
ElfFacts parseReadelf(const std::string& text);

// Runs `readelf -dVW path`; throws when it fails.
ElfFacts readElf(const std::string& readelf, const std::string& path);

// What a launcher folder holds: by file name, the facts of the launcher
// ("kestrune-launcher") and of each library file in its "lib"; every name in
// "lib" (the sonames' links too); the licence files in "licences".
struct PackageFacts {
  std::map<std::string, ElfFacts> files;
  std::set<std::string> carried;
  std::set<std::string> licences;
};

PackageFacts readPackage(const std::string& readelf, const std::string& folder);

// Everything wrong with `package`, as packageProblems says.
std::vector<std::string> problemsOf(const PackageFacts& package);

// Everything wrong in the launcher folder `folder`: its "kestrune-launcher"
// and each library in "lib" may need only the system's libraries (at most at
// the floors) and the carried ones; the launcher finds "lib" through a
// RUNPATH of its own; nothing has a DT_RPATH; each carried library has its
// licence in "licences". One line per fault; empty when there is none.
std::vector<std::string> packageProblems(const std::string& readelf,
                                         const std::string& folder);

}  // namespace kestrune::package

#endif  // KESTRUNE_TESTS_PACKAGE_ELF_CHECK_H_
