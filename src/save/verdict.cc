#include "save/verdict.h"

#include <cerrno>
#include <system_error>

#include "files/json_document.h"
#include "save/database.h"
#include "save/database_check.h"
#include "save/layout.h"

namespace kestrune {

namespace {

// One copy of the database as the launch judges it before the service
// starts: usable, damaged, or the reader's failure.
bool usableDatabaseCopy(const std::string& path) {
  if (!fm::exists(path)) failWithCode(ENOENT, "Could not open " + path);
  // Opened first, so that a copy this user may not read is told apart
  // from a damaged one: only the damaged one falls back.
  { const fm::Descriptor file = fm::openForReading(path); }
  return isValidDatabaseFile(path);
}

}  // namespace

// A default-constructed Verdict means absent; verdictOf relies on this too for kMissing.
Verdict absentVerdict() { return {}; }

Verdict validVerdict(Json content, std::string note) {
  Verdict verdict;
  verdict.state = Verdict::State::kValid;
  verdict.content = std::move(content);
  verdict.note = std::move(note);
  return verdict;
}

Verdict invalidVerdict(const std::string& message, ErrorKind kind) {
  Verdict verdict;
  verdict.state = Verdict::State::kInvalid;
  verdict.error = LaunchError(kind, message);
  return verdict;
}

// Called from the catch blocks, so the rethrow for kInterrupted leaves the inspector as well: an
// interruption says nothing about the file. The switch has no default, so a new ErrorKind needs
// its own case, or its verdict would keep the absent state.
Verdict verdictOf(const LaunchError& error) {
  Verdict verdict;
  switch (error.kind) {
    case ErrorKind::kMissing:
      return verdict;
    case ErrorKind::kInterrupted:
      throw error;
    case ErrorKind::kIo:
    case ErrorKind::kResource:
      verdict.state = Verdict::State::kUnreadable;
      break;
    case ErrorKind::kLaunch:
    case ErrorKind::kUnsafe:
    case ErrorKind::kMalformed:
      verdict.state = Verdict::State::kInvalid;
      break;
  }
  verdict.error = error;
  return verdict;
}

// A non-zero code is taken as an errno value and told in the system's words, without the path: 2
// gives "No such file or directory".
std::string reasonOf(const LaunchError& error) {
  if (error.code == 0) return error.description;
  return std::generic_category().message(error.code);
}

Verdict inspectPresence(const std::string& path) {
  try {
    return fm::exists(path) ? validVerdict() : absentVerdict();
  } catch (const LaunchError& error) {
    return verdictOf(error);
  }
}

// The given message is used only when the document parses but has the wrong shape; a failed read
// keeps its own error.
Verdict inspectDocument(const std::string& path, const Shape& valid,
                        const char* message) {
  try {
    if (!fm::exists(path)) return absentVerdict();
    Json document = document::read(path);
    if (!valid(document)) return invalidVerdict(message);
    return validVerdict(std::move(document));
  } catch (const LaunchError& error) {
    return verdictOf(error);
  }
}

// For a file the caller has already opened: there is no presence check, and the descriptor stays
// the caller's.
Verdict inspectDocument(const std::string& path, const fm::Descriptor& file,
                        const Shape& valid, const char* message) {
  try {
    Json document = document::read(path, file);
    if (!valid(document)) return invalidVerdict(message);
    return validVerdict(std::move(document));
  } catch (const LaunchError& error) {
    return verdictOf(error);
  }
}

Verdict inspectDatabase(const std::string& path) {
  try {
    switch (chooseDatabase(path, usableDatabaseCopy)) {
      case DatabaseChoice::kDatabaseItself:
        return validVerdict();
      case DatabaseChoice::kBackup:
        return validVerdict({}, paths::fileName(backupOf(path)));
      case DatabaseChoice::kAbsent:
        return absentVerdict();
      case DatabaseChoice::kUnusable:
        break;
    }
  } catch (const LaunchError& error) {
    return verdictOf(error);
  }
  return invalidVerdict(kInvalidDatabase);
}

Verdict inspectMarker(const std::string& path, const char* stamp_key) {
  Verdict done = inspectPresence(path);
  if (!done.valid()) return done;
  // The marker's presence alone means done; its stamp is only told. A
  // marker that cannot be read shows none.
  const Verdict marker = inspectDocument(
      path, [](const Json& record) { return record.is_object(); }, "");
  if (marker.valid()) {
    // The shape check above ensures an object here. A missing stamp, or one that is no string,
    // leaves the note as it was.
    const auto stamp = marker.content.find(stamp_key);
    if (stamp != marker.content.end() && stamp->is_string()) {
      done.note = stamp->get<std::string>();
    }
  }
  return done;
}

Verdict inspectLog(const std::string& path) {
  try {
    const fm::Look look = fm::lookAt(path);
    if (look.type == fm::Look::Type::kNothing) return absentVerdict();
    // The launch appends to it: a regular file, never reached through a
    // link. Opened for reading only, and closed again.
    { const fm::Descriptor file = fm::openForChanging(path); }
    // The note gives the size found by the look, so 120 bytes read as "120 bytes".
    return validVerdict({}, std::to_string(look.size) + " bytes");
  } catch (const LaunchError& error) {
    return verdictOf(error);
  }
}

Verdict inspectFolder(const std::string& path) {
  try {
    if (!fm::exists(path)) return absentVerdict();
    fm::checkFolderReadable(path);
    return validVerdict();
  } catch (const LaunchError& error) {
    return verdictOf(error);
  }
}

}  // namespace kestrune
