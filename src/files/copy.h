// Copies of the save's files: the backups.
#ifndef KESTRUNE_FILES_COPY_H_
#define KESTRUNE_FILES_COPY_H_

#include <string>

#include "files/atomic_file.h"

namespace kestrune::fm {

// A copy of the regular file `from` (a link is followed) to `to`, which must
// not exist yet, in two steps: the data first, with the system asked to
// start writing it out, and the flush and the name later, so that other
// work can go on while the copy reaches the disk. The copy is made under an
// auxiliary name beside `to` and named only once flushed with 0600, so `to`
// is either whole or absent, even after a crash. Until finish() has
// returned, `to` does not exist; a copy destroyed unfinished, or whose
// finish failed, removes what it wrote. The kernel copies the data (sharing
// the blocks where the file system can), a plain read and write loop where
// it cannot.
class PendingCopy {
 public:
  // Copies the data of `from` under an auxiliary name beside `to`.
  static PendingCopy start(const std::string& from, const std::string& to);
  PendingCopy(PendingCopy&&) noexcept = default;
  PendingCopy& operator=(PendingCopy&&) = delete;
  ~PendingCopy() = default;

  // Flushes the copy and gives it its name; once only. The folder's entry is
  // the caller's to flush.
  void finish();

 private:
  explicit PendingCopy(AtomicFile out) : out_(std::move(out)) {}

  AtomicFile out_;
};

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_COPY_H_
