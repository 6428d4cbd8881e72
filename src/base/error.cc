#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace kestrune {

void fail(const std::string& message) { throw LaunchError(message); }

void failWithErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace kestrune
