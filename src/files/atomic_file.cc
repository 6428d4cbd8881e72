#include "files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "files/file_system.h"
#include "files/folders.h"

namespace kestrune::fm {

namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

Descriptor openFolder(int at, const std::string& name, int flags) {
  return adopt(fileSystem().openAt(
      at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | flags,
      0));
}

// Removes the auxiliary files directly in the folder open as `folder`
// (named `path`): regular files of the writer's name pattern, never a link.
void sweepFolder(const Descriptor& folder, const std::string& path) {
  FileSystem& fs = fileSystem();
  bool removed = false;
  for (const std::string& name : listFolder(folder, path)) {
    if (!isAuxiliaryName(name)) continue;
    struct stat st {};
    if (fs.statAt(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (fs.unlinkAt(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      failWithErrno("Could not remove " + paths::join(path, name));
    }
    removed = true;
  }
  // Else a power cut could bring a removed one back: harmless, as the next
  // sweep takes it, but a flush of the folder keeps the sweep's promise.
  if (removed && fs.fsync(folder.get()) != 0 && errno != EINVAL) {
    failWithErrno("Could not flush the folder " + path);
  }
}

}  // namespace

Descriptor createAuxiliary(const std::string& path, std::string& aux) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = paths::parent(path);
  const std::string name = paths::fileName(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto tick = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    aux = paths::join(folder, "." + name + "." + std::to_string(::getpid()) +
                                  "." + std::to_string(counter++) + "." +
                                  std::to_string(tick % 1000000) + ".tmp");
    Descriptor file = adopt(fileSystem().open(
        aux.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        0600));
    if (file.valid() || errno != EEXIST) return file;
  }
  return Descriptor();
}

bool isAuxiliaryName(std::string_view name) {
  // "." name "." pid "." counter "." tick ".tmp", the name not empty.
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() <= kEnd.size() + 1 || name.front() != '.' ||
      !name.ends_with(kEnd)) {
    return false;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kEnd.size());
  for (int field = 0; field < 3; ++field) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || !allDigits(rest.substr(dot + 1))) {
      return false;
    }
    rest = rest.substr(0, dot);
  }
  return !rest.empty();
}

void removeStaleAuxiliaryFiles(const std::string& folder,
                               const std::string& container) {
  // The folders themselves may be links: a save moved to another disk.
  const Descriptor multiplayer = openFolder(AT_FDCWD, folder, 0);
  if (!multiplayer.valid()) failWithErrno("Could not list " + folder);
  sweepFolder(multiplayer, folder);

  const Descriptor backups = openFolder(AT_FDCWD, container, 0);
  if (!backups.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // nothing of ours there
    failWithErrno("Could not list " + container);
  }
  for (const std::string& name : listFolder(backups, container)) {
    // Only the folders the launcher made there: a link is never followed.
    const Descriptor backup = openFolder(backups.get(), name, O_NOFOLLOW);
    if (!backup.valid()) {
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
      failWithErrno("Could not list " + paths::join(container, name));
    }
    sweepFolder(backup, paths::join(container, name));
  }
}

bool renameWithoutReplacing(const std::string& from, const std::string& to) {
  FileSystem& fs = fileSystem();
  if (fs.renameNoReplace(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without the flag: a second hard link cannot replace either.
  if (fs.link(from.c_str(), to.c_str()) != 0) return false;
  return fs.unlink(from.c_str()) == 0;
}

const AtomicFile::Wording AtomicFile::kDocument = {
    "Could not create a file beside ", "Could not protect ", "Could not flush ",
    "Could not write ", "Could not replace "};
const AtomicFile::Wording AtomicFile::kCopy = {
    "Could not create the copy ", "Could not protect the copy ",
    "Could not flush the copy ", "Could not write the copy ",
    "Could not create the copy "};

AtomicFile::AtomicFile(std::string path, const Wording& wording)
    : path_(std::move(path)), wording_(&wording) {
  std::string aux;
  file_ = createAuxiliary(path_, aux);
  if (!file_.valid()) failWithErrno(wording_->create + path_);
  aux_ = std::move(aux);
  // Exact 0600 whatever the umask: the file may hold a secret.
  if (fileSystem().fchmod(file_.get(), 0600) != 0) {
    const int error = errno;
    const std::string named = aux_;
    discard();
    failWithCode(error, wording_->protect + named);
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::move(other.file_)),
      aux_(std::exchange(other.aux_, std::string())),
      path_(std::move(other.path_)),
      wording_(other.wording_) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  file_.reset();
  // Should the removal fail, the next launch sweeps the file away.
  if (!aux_.empty()) (void)fileSystem().unlink(aux_.c_str());
  aux_.clear();
}

void AtomicFile::commit(Naming naming) {
  FileSystem& fs = fileSystem();
  const auto failed = [this](const char* what) {
    const int error = errno;
    discard();
    failWithCode(error, what + path_);
  };
  if (fs.fsync(file_.get()) != 0) failed(wording_->flush);
  if (fs.close(file_.release()) != 0) failed(wording_->close);
  // Only a whole file ever bears the name.
  const bool named = naming == Naming::kReplacing
                         ? fs.rename(aux_.c_str(), path_.c_str()) == 0
                         : renameWithoutReplacing(aux_, path_);
  if (!named) failed(wording_->name);
  aux_.clear();
}

}  // namespace kestrune::fm
