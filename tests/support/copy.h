// The backup's copy in one step, and file systems on which the kernel's copy
// does less, for the tests and the benchmarks of copies.
#ifndef KESTRUNE_TESTS_SUPPORT_COPY_H_
#define KESTRUNE_TESTS_SUPPORT_COPY_H_

#include <cerrno>
#include <cstddef>
#include <string>

#include "files/copy.h"
#include "files/file_system.h"

namespace kestrune::testing {

// Copies `from` to `to` as a backup does, started and finished at once.
inline void copyItem(const std::string& from, const std::string& to) {
  fm::PendingCopy copy = fm::PendingCopy::start(from, to);
  copy.finish();
}

// Copies through the kernel at most `budget` bytes in all, then answers
// every copy as the system does when it cannot copy between two files
// (`error`, EXDEV by default); a `budget` of 0 copies nothing so. An `error`
// that no file system gives for that (EIO) is a failure of the copy.
class LimitedKernelCopy : public fm::ForwardingFileSystem {
 public:
  explicit LimitedKernelCopy(std::size_t budget, int error = EXDEV)
      : ForwardingFileSystem(fm::posixFileSystem()),
        budget_(budget),
        error_(error) {}

  ssize_t copyFileRange(int in, int out, std::size_t size) override {
    if (budget_ == 0) {
      errno = error_;
      return -1;
    }
    const ssize_t n =
        target().copyFileRange(in, out, size < budget_ ? size : budget_);
    if (n > 0) budget_ -= static_cast<std::size_t>(n);
    return n;
  }

 private:
  std::size_t budget_;
  int error_;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_COPY_H_
