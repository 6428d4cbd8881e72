// Runs a program where some of the machine's shared libraries cannot be
// found, as on a player's system that lacks them: in a mount namespace of its
// own (with a user namespace when not root), every file of the named
// libraries in the given folders is covered by an empty file, so the loader
// finds nothing it can load there. Nothing outside the namespace changes.
// Usage: kestrune-hide-libraries <empty file> <folder>... -- <name>... --
//            <program> [argument]...
//        kestrune-hide-libraries --check ...   (the same, then exits 0)
// A name such as "libsimdjson" covers "libsimdjson.so", "libsimdjson.so.14"
// and every other file beginning "libsimdjson.". Exits 77 when this machine
// cannot make the namespace.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kCannot = 77;

bool writeText(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// A mount namespace whose mounts never reach the machine's.
bool enterNamespace(std::string& why) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    // Not allowed to (not root, or a container without the capability): a
    // user namespace of our own gives the right over its mount namespace.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map",
                   std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map",
                   std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      why = std::string("user namespace map: ") + std::strerror(errno);
      return false;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool covered(const std::string& file, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (file.compare(0, name.size() + 1, name + ".") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  const bool check = i < argc && std::strcmp(argv[i], "--check") == 0;
  if (check) ++i;
  if (i >= argc) {
    std::fprintf(stderr, "usage: see hide_libraries.cc\n");
    return 2;
  }
  const std::string empty = argv[i++];
  std::vector<std::string> folders;
  std::vector<std::string> names;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    folders.emplace_back(argv[i]);
  for (++i; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    names.emplace_back(argv[i]);
  ++i;
  if ((!check && i >= argc) || names.empty()) {
    std::fprintf(stderr, "usage: see hide_libraries.cc\n");
    return 2;
  }

  std::string why;
  if (!enterNamespace(why)) {
    std::fprintf(stderr, "no mount namespace here (%s)\n", why.c_str());
    return kCannot;
  }
  int hidden = 0;
  for (const std::string& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;  // not every machine has every folder
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(dir)) {
      if (covered(entry->d_name, names)) files.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& file : files) {
      const std::string path = folder + "/" + file;
      // A link is followed: the file it names is covered.
      if (::mount(empty.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) !=
          0) {
        if (errno == ENOENT) continue;  // a link to nothing
        std::fprintf(stderr, "cannot cover %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 2;
      }
      ++hidden;
    }
  }
  if (hidden == 0) {
    std::fprintf(stderr, "none of the libraries was found to hide\n");
    return 2;
  }
  if (check) return 0;
  ::execv(argv[i], argv + i);
  std::fprintf(stderr, "cannot run %s: %s\n", argv[i], std::strerror(errno));
  return 127;
}
