// The launcher's one error value. Every failure travels as a LaunchError
// with a kind; a caller that handles some failures decides by the kind,
// never by the order of its catch clauses.
#ifndef KESTRUNE_BASE_ERROR_H_
#define KESTRUNE_BASE_ERROR_H_

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace kestrune {

enum class ErrorKind {
  kLaunch,       // the launcher's own finding, a finished sentence
  kUnsafe,       // not a regular file, or a link where none may be
  kMalformed,    // not JSON, or JSON of the wrong shape
  kMissing,      // nothing at the path (ENOENT, ENOTDIR)
  kIo,           // the system refused: permissions, a full disk, EFBIG, EIO
  kResource,     // out of memory or of descriptors
  kInterrupted,  // SIGINT, SIGTERM or SIGHUP asked the launch to stop
};

// The kind's name, for tests and diagnostics.
const char* kindName(ErrorKind kind);

// `description` is what the report shows: the launcher's own sentence, or
// for a platform failure the operation, the path and the platform's reason
// ("Could not open /a/b: No such file or directory"). `code` is the errno
// behind a platform failure, 0 otherwise.
class LaunchError : public std::exception {
 public:
  explicit LaunchError(std::string text)
      : kind(ErrorKind::kLaunch), description(std::move(text)) {}
  LaunchError(ErrorKind error_kind, std::string text, int error_code = 0)
      : kind(error_kind), description(std::move(text)), code(error_code) {}
  const char* what() const noexcept override { return description.c_str(); }

  ErrorKind kind;
  std::string description;
  int code = 0;
};

// Whether a file whose read failed so may be passed over for the copy or
// record that stands in for it: only when nothing is there or what is there
// is damaged content. A file the launcher may not or cannot read, an unsafe
// one, a lack of memory and an interruption all end the launch instead.
bool allowsFallback(const LaunchError& error);

// The kind of a platform failure with this errno.
ErrorKind kindOfErrno(int code);

// Throws the launcher's own sentence (ErrorKind::kLaunch).
[[noreturn]] void fail(const std::string& message);
// Throws `message` with `kind`.
[[noreturn]] void fail(ErrorKind kind, const std::string& message);

// Throws a platform failure for the current errno. `what` names the operation
// and the path, e.g. "Could not open /a/b", so the report says where.
[[noreturn]] void failWithErrno(const std::string& what);
// As above for an errno value a call returned rather than set.
[[noreturn]] void failWithCode(int code, const std::string& what);
// As above with the kind the caller knows the errno to mean there (EAGAIN
// from fork is a lack of processes, a kResource).
[[noreturn]] void failWithCode(int code, const std::string& what,
                               ErrorKind kind);

// The platform failure ENOMEM: "<what>: Cannot allocate memory".
[[noreturn]] void failOutOfMemory(const std::string& what);

// Runs `action` and returns what it returns; a std::bad_alloc from it
// becomes failOutOfMemory(what), whose sentence is put together only once
// the memory `action` held is given back. The one place where running out
// of memory becomes a LaunchError that names the file.
template <class Action>
decltype(auto) namingOutOfMemory(const std::string& what, Action&& action) {
  try {
    return std::forward<Action>(action)();
  } catch (const std::bad_alloc&) {
    failOutOfMemory(what);
  }
}

// The stop a signal asked for: "The launch was interrupted by SIGTERM."
[[noreturn]] void failInterrupted(const std::string& signal_name);

}  // namespace kestrune

#endif  // KESTRUNE_BASE_ERROR_H_
