#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace kestrune {

const char* kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kLaunch:
      return "launch";
    case ErrorKind::kUnsafe:
      return "unsafe";
    case ErrorKind::kMalformed:
      return "malformed";
    case ErrorKind::kMissing:
      return "missing";
    case ErrorKind::kIo:
      return "io";
    case ErrorKind::kResource:
      return "resource";
    case ErrorKind::kInterrupted:
      return "interrupted";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

bool allowsFallback(const LaunchError& error) {
  return error.kind == ErrorKind::kMissing ||
         error.kind == ErrorKind::kMalformed;
}

ErrorKind kindOfErrno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kMissing;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
      return ErrorKind::kResource;
    // EAGAIN (EWOULDBLOCK) from a file is a would-block: the file would
    // hold the launch, and the launch never waits on one; nothing of the
    // launcher's own is short. Where it means no process or thread could be
    // had (fork, clone), the caller says so itself.
    default:
      return ErrorKind::kIo;
  }
}

void fail(const std::string& message) { throw LaunchError(message); }

void fail(ErrorKind kind, const std::string& message) {
  throw LaunchError(kind, message);
}

void failWithCode(int code, const std::string& what) {
  // The standard library's text for the number, as std::system_error has it.
  failWithCode(code, what, kindOfErrno(code));
}

void failWithCode(int code, const std::string& what, ErrorKind kind) {
  throw LaunchError(kind, what + ": " + std::generic_category().message(code),
                    code);
}

// No call that may change errno can come between the failure and this one.
void failWithErrno(const std::string& what) { failWithCode(errno, what); }

void failOutOfMemory(const std::string& what) { failWithCode(ENOMEM, what); }

void failInterrupted(const std::string& signal_name) {
  throw LaunchError(ErrorKind::kInterrupted,
                    "The launch was interrupted by " + signal_name + ".");
}

}  // namespace kestrune
