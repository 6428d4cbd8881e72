// What a step of the launch finds when it looks at the save, read only. Each
// step has one inspection; the launch acts on its verdict and "--status"
// prints it, so the two never judge a file differently.
#ifndef KESTRUNE_SAVE_VERDICT_H_
#define KESTRUNE_SAVE_VERDICT_H_

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "files/file_manager.h"

namespace kestrune {

// The tree's moves do not throw; the check cannot see through them.
struct Verdict {  // NOLINT(bugprone-exception-escape)
  enum class State {
    kAbsent,      // nothing there
    kValid,       // there, and the step takes it as it is
    kInvalid,     // there, and the step stops the launch with `error`
    kUnreadable,  // the system would not let the step look; `error` says why
  };
  State state = State::kAbsent;
  std::optional<LaunchError> error;  // for kInvalid and kUnreadable
  Json content;      // a valid document as read, for the step to use
  std::string note;  // what else the step saw, in the player's words

  Verdict() = default;  // NOLINT(bugprone-exception-escape): as above
  Verdict(const Verdict&) = default;
  Verdict(Verdict&&) noexcept = default;
  Verdict& operator=(const Verdict&) = default;
  Verdict& operator=(Verdict&&) noexcept = default;
  // The content goes without the library's allocating destruction.
  ~Verdict() { releaseTree(content); }

  bool absent() const { return state == State::kAbsent; }
  bool valid() const { return state == State::kValid; }
  // Throws the error the step stops the launch with; returns otherwise.
  void orFail() const {
    if (error) throw *error;
  }
};

Verdict absentVerdict();
Verdict validVerdict(Json content = {}, std::string note = {});
// Invalid with the launcher's own sentence; by default for content of the
// wrong shape.
Verdict invalidVerdict(const std::string& message,
                       ErrorKind kind = ErrorKind::kMalformed);

// The verdict on a failure to look: nothing there is absent; a refusal of
// the system or a lack of memory is unreadable; anything else (an unsafe
// file, malformed content, the launcher's own finding) is invalid. An
// interruption is no verdict: it is thrown on.
Verdict verdictOf(const LaunchError& error);

// The system's reason behind an unreadable verdict ("Permission denied"),
// or the error's own sentence when no system error lies behind it.
std::string reasonOf(const LaunchError& error);

// Whether something is at `path`: valid when something is, absent, invalid
// for a link whose target is missing, unreadable when the system will not
// say.
Verdict inspectPresence(const std::string& path);

// The document at `path`, a link followed: valid with its content when
// `valid` holds for it, invalid with `message` when it does not, and
// otherwise the verdict on the reader's failure.
using Shape = std::function<bool(const Json&)>;
Verdict inspectDocument(const std::string& path, const Shape& valid,
                        const char* message);
// The same from `file`, which the caller opened from `path`.
Verdict inspectDocument(const std::string& path, const fm::Descriptor& file,
                        const Shape& valid, const char* message);

// The multiplayer database at `path` or, failing that, its backup: valid
// (the note names the backup when it is the one taken), absent when neither
// exists, invalid with kInvalidDatabase when neither is usable, as
// chooseDatabase picks; an unsafe or unreadable copy stops the step with its
// own error.
Verdict inspectDatabase(const std::string& path);

// A step's marker: valid (the step is done) with the marker's `stamp_key`
// as the note when it can be read, absent when the step is not done.
Verdict inspectMarker(const std::string& path, const char* stamp_key);

// A log: absent, valid with its size as the note, invalid when something
// else than a regular file lies there, unreadable when the system will not
// say.
Verdict inspectLog(const std::string& path);

// A folder of the save: valid when it can be listed, absent, unreadable when
// the system will not let it be looked at or listed, invalid when something
// else than a folder lies there.
Verdict inspectFolder(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_VERDICT_H_
