/*
 * Lays small trees of files in scratch folders, runs one inspection over each and compares the
 * whole verdict: state, note, kind of error, and whether orFail() throws. A table pairs a function
 * that lays the files with one that inspects the folder, and one loop runs every row, with a
 * snapshot of the tree before and after to show that looking changes nothing. Two shorter tests
 * then check the sentence for an unusable database and how kinds of failure become states and
 * reasons.
 */
#include "save/verdict.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "save/database.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using State = Verdict::State;
using testing::ScratchFolder;

// Accepted by the database inspection. `{"version": 2}` and `[]` further down parse as JSON too,
// but are refused for their shape.
constexpr const char* kGood = R"({"version": 1, "accounts": {}})";

// Every entry below `root` with its type and, for a regular file, its
// content; links are not followed.
std::map<std::string, std::string> state(const std::string& root) {
  // Sorted by path, so two snapshots compare equal whatever order the iterator visits the entries
  // in.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The type comes from the entry itself: following a link that points to itself would fail, and
    // reading a pipe could block, so only regular files are read.
    const fs::file_type type = entry.symlink_status().type();
    entries[entry.path().string()] =
        type == fs::file_type::regular
            ? testing::readFile(entry.path().string())
            : std::to_string(static_cast<int>(type));
  }
  return entries;
}

// A plain blocking open of a pipe for reading waits for a writer, and none ever comes here, so an
// inspection that opened it that way would hang the test.
void fifo(const ScratchFolder& dir, const char* name) {
  ASSERT_EQ(::mkfifo(dir.path(name).c_str(), 0600), 0);
}
// A link to itself: the system answers every look through it with ELOOP,
// a refusal that even root gets.
void loop(const ScratchFolder& dir, const char* name) {
  // The target is the bare name, resolved from the folder the link lies in, and so leads back to
  // the link.
  fs::create_symlink(name, dir.path(name));
}

TEST(Inspection, VerdictsOfEachStep) {
  struct Case {
    const char* what;
    std::function<void(const ScratchFolder&)> lay;
    std::function<Verdict(const std::string&)> inspect;  // of the root
    State state;
    // Empty when no error is expected; orFail() must then return quietly.
    std::optional<ErrorKind> kind;  // of the error, for kInvalid/kUnreadable
    std::string note;
  };
  // Only the main path is passed; the inspection has to find "service.json.bak" beside it by
  // itself.
  const auto database = [](const std::string& root) {
    return inspectDatabase(root + "/service.json");
  };
  const auto marker = [](const std::string& root) {
    return inspectMarker(root + "/marker.json", "created_at");
  };
  const auto log = [](const std::string& root) {
    return inspectLog(root + "/a.log");
  };
  const auto folder = [](const std::string& root) {
    return inspectFolder(root + "/f");
  };
  const auto put = [](const char* name, const char* text) {
    // Captured by value, because the parameters are gone by the time the row is run; the pointers
    // stay good since they lead to string literals.
    return [=](const ScratchFolder& dir) { dir.put(name, text); };
  };
  const Case cases[] = {
      {"no database",
       [](const ScratchFolder&) {},
       database,
       State::kAbsent,
       {},
       ""},
      {"database", put("service.json", kGood), database, State::kValid, {}, ""},
      {"damaged database, sound backup",
       [](const ScratchFolder& dir) {
         // Cut-off JSON counts as damage, and damage lets the backup step in; the note then names
         // the backup.
         dir.put("service.json", "{");
         dir.put("service.json.bak", kGood);
       },
       database,
       State::kValid,
       {},
       "service.json.bak"},
      {"backup alone",
       put("service.json.bak", kGood),
       database,
       State::kValid,
       {},
       "service.json.bak"},
      {"both of the wrong shape",
       [](const ScratchFolder& dir) {
         // Both copies parse, so it is their shape and not their syntax that rules them out.
         dir.put("service.json", R"({"version": 2})");
         dir.put("service.json.bak", "[]");
       },
       database, State::kInvalid, ErrorKind::kMalformed, ""},
      {"pipe as the database, sound backup",
       [](const ScratchFolder& dir) {
         // Unlike a damaged database, an unsafe one does not give way to the backup. The sound
         // backup is laid to prove that it is not taken.
         fifo(dir, "service.json");
         dir.put("service.json.bak", kGood);
       },
       database, State::kInvalid, ErrorKind::kUnsafe, ""},
      {"unreadable database, sound backup",
       [](const ScratchFolder& dir) {
         // The same holds for a refusal of the system: the verdict is unreadable although the
         // backup would do.
         loop(dir, "service.json");
         dir.put("service.json.bak", kGood);
       },
       database, State::kUnreadable, ErrorKind::kIo, ""},
      {"sound database, pipe as the backup",
       [](const ScratchFolder& dir) {
         // With a sound database the backup has no say, so a pipe in its place neither stops the
         // step nor shows in the note.
         dir.put("service.json", kGood);
         fifo(dir, "service.json.bak");
       },
       database,
       State::kValid,
       {},
       ""},

      {"no marker",
       [](const ScratchFolder&) {},
       marker,
       State::kAbsent,
       {},
       ""},
      {"marker with its stamp",
       put("marker.json", R"({"created_at": "T1"})"),
       marker,
       State::kValid,
       {},
       "T1"},
      {"marker that is no JSON is done all the same",
       put("marker.json", "{"),
       marker,
       State::kValid,
       {},
       ""},
      {"dangling link as the marker",
       [](const ScratchFolder& dir) {
         // The link is there but its target never was: this must count neither as absent nor as
         // done.
         fs::create_symlink(dir.path("gone"), dir.path("marker.json"));
       },
       marker, State::kInvalid, ErrorKind::kUnsafe, ""},

      {"no log", [](const ScratchFolder&) {}, log, State::kAbsent, {}, ""},
      {"log", put("a.log", "abc"), log, State::kValid, {}, "3 bytes"},
      {"pipe as the log", [](const ScratchFolder& dir) { fifo(dir, "a.log"); },
       log, State::kInvalid, ErrorKind::kUnsafe, ""},
      {"link as the log",
       [](const ScratchFolder& dir) {
         // The target is an ordinary file, so what is refused is the link itself.
         dir.put("elsewhere", "x");
         fs::create_symlink(dir.path("elsewhere"), dir.path("a.log"));
       },
       log, State::kInvalid, ErrorKind::kUnsafe, ""},

      {"folder",
       [](const ScratchFolder& dir) { fs::create_directory(dir.path("f")); },
       folder,
       State::kValid,
       {},
       ""},
      {"no folder",
       [](const ScratchFolder&) {},
       folder,
       State::kAbsent,
       {},
       ""},
      {"file as the folder", put("f", ""), folder, State::kInvalid,
       ErrorKind::kUnsafe, ""},
      {"folder that cannot be looked at",
       [](const ScratchFolder& dir) { loop(dir, "f"); }, folder,
       State::kUnreadable, ErrorKind::kIo, ""},

  };
  for (const Case& c : cases) {
    ScratchFolder dir;
    c.lay(dir);
    // Taken after the files are laid, so that any difference later comes from the inspection.
    const auto before = state(dir.root());
    const Verdict verdict = c.inspect(dir.root());
    EXPECT_EQ(verdict.state, c.state) << c.what;
    EXPECT_EQ(verdict.note, c.note) << c.what;
    // Both sides are optionals, so an unexpected error fails the check just as a missing or
    // different one does.
    EXPECT_EQ(verdict.error ? std::optional(verdict.error->kind) : std::nullopt,
              c.kind)
        << c.what;
    bool stops = false;
    try {
      // orFail() goes by `error` and not by `state`, so this catches a verdict whose two halves
      // disagree.
      verdict.orFail();
    } catch (const LaunchError&) {
      stops = true;
    }
    EXPECT_EQ(stops, c.kind.has_value()) << c.what;
    EXPECT_EQ(state(dir.root()), before) << c.what;
  }
}

TEST(Inspection, DatabaseThatFitsNoCopyGivesTheLaunchsSentence) {
  ScratchFolder dir;
  dir.put("service.json", "{");
  const Verdict verdict = inspectDatabase(dir.path("service.json"));
  // The stand-by error makes a verdict without one fail the comparison instead of reading an empty
  // optional.
  EXPECT_EQ(verdict.error.value_or(LaunchError("none")).description,
            kInvalidDatabase);
}

TEST(Inspection, FailuresToLookAreJudgedByTheirKind) {
  const struct {
    ErrorKind kind;
    State state;
  } cases[] = {
      {ErrorKind::kMissing, State::kAbsent},
      {ErrorKind::kIo, State::kUnreadable},
      {ErrorKind::kResource, State::kUnreadable},
      {ErrorKind::kUnsafe, State::kInvalid},
      {ErrorKind::kMalformed, State::kInvalid},
      {ErrorKind::kLaunch, State::kInvalid},
  };
  for (const auto& c : cases) {
    const Verdict verdict = verdictOf(LaunchError(c.kind, "x"));
    EXPECT_EQ(verdict.state, c.state) << kindName(c.kind);
    // Absence carries no error, so orFail() lets the launch go on.
    EXPECT_EQ(verdict.error.has_value(), c.state != State::kAbsent)
        << kindName(c.kind);
  }
  // An interruption has no row above because it never becomes a verdict.
  EXPECT_THROW(verdictOf(LaunchError(ErrorKind::kInterrupted, "x")),
               LaunchError);
  // The system's reason stands alone; a sentence without one stays whole.
  EXPECT_EQ(
      reasonOf(LaunchError(ErrorKind::kIo, "Could not open /a: x", EACCES)),
      "Permission denied");
  // Built without a system error code, so there is no reason to single out.
  EXPECT_EQ(reasonOf(LaunchError(ErrorKind::kResource, "Out of memory.")),
            "Out of memory.");
}

}  // namespace
}  // namespace kestrune
