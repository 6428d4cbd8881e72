/*
 * Checks the launcher's log from its text in memory to the file it ends up in. Most tests build a
 * `LaunchLog` from a hand-made `Context`, add steps or a failure, and compare the lines of
 * `text()` after cutting off or matching the time and pid prefix. The first line is always the
 * launch line, so what a test adds starts at index 1. The last two tests call `writeTo` on real
 * files in a scratch folder and check content, permissions and what happens when the log cannot be
 * opened.
 */
#include "launcher/launch_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <new>
#include <regex>
#include <stdexcept>

#include "base/error.h"
#include "launcher/usage.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// The time and pid every line of this process's log begins with.
const std::string kPrefix = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[)" +
                            std::to_string(::getpid()) + R"(\] )";

// Splits after each newline. When the loop ends, `start` is one past the last newline, so it
// equals the size only if the text ends in one: "a\nb\n" gives two lines and `start` 4. An
// unfinished last line fails the check and is not returned.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line has no newline";
  return lines;
}

Context withArgs(std::vector<std::string> args) {
  Context ctx;
  ctx.args = std::move(args);
  return ctx;
}

TEST(LaunchLog, TimesAreUtcWithMilliseconds) {
  using std::chrono::milliseconds;
  using Time = std::chrono::system_clock::time_point;
  // For -1, division truncates to second 0 with remainder -1; the correction makes that second -1
  // and 999 milliseconds, hence 23:59:59.999. The case ending in 005 checks that the fraction is
  // padded to three digits.
  const std::pair<long long, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1234567890123, "2009-02-13T23:31:30.123Z"},
      {1234567890005, "2009-02-13T23:31:30.005Z"},
      {-1, "1969-12-31T23:59:59.999Z"},  // the second before, not after
      {951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(isoTimeMillis(Time(milliseconds(ms))), text) << ms;
  }
}

// Every line stays one line whatever a person or a desktop passed: control
// characters are escaped, each argument quoted on its own.
TEST(LaunchLog, LaunchLineNamesVersionPidAndEveryArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // The expected texts are raw strings, so `\n` in them is a backslash and a letter, not a line
  // break. An empty argument still shows as a pair of quotes and can be told from no arguments at
  // all.
  const Case cases[] = {
      {{}, " none"},
      {{"--no-ui", "--port", "1024"}, R"( "--no-ui" "--port" "1024")"},
      {{"a\nb", "tab\there", ""}, R"( "a\nb" "tab\there" "")"},
      {{"\x1b[2J", "\xff"}, R"( "\x1b[2J" "\xff")"},
  };
  for (const Case& c : cases) {
    const LaunchLog log(withArgs(c.args));
    const auto lines = linesOf(log.text());
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kPrefix + ".*")))
        << lines[0];
    // The first "] " closes the pid, so cutting after it leaves the part that does not vary
    // between runs.
    EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2),
              versionLine() + ", arguments:" + c.shown);
  }
}

TEST(LaunchLog, StepsEndDoneOrFailedWithTheirDuration) {
  LaunchLog log(withArgs({}));
  {
    LaunchLog::Step step(log, "port");
    step.done("42420");
  }
  {
    LaunchLog::Step step(log, "save folders");
    step.done("/save/with\nnewline");
  }
  {
    LaunchLog::Step step(log, "lock");
    step.done();
  }
  // The step's destructor runs while the exception unwinds, before the handler is entered, and
  // logs the step as failed because `done` was never called. The exception's own text is not part
  // of that line.
  try {
    LaunchLog::Step step(log, "cleanup");
    throw std::runtime_error("disk full");
  } catch (const std::runtime_error&) {
  }
  const auto lines = linesOf(log.text());
  // One launch line and four steps. A step that called `done` adds nothing more when its guard
  // goes out of scope.
  ASSERT_EQ(lines.size(), 5u) << log.text();
  const char* expected[] = {
      R"(port: done in \d+\.\d ms; 42420)",
      R"(save folders: done in \d+\.\d ms; /save/with\\nnewline)",
      R"(lock: done in \d+\.\d ms)",
      R"(cleanup: failed in \d+\.\d ms)",
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_TRUE(
        std::regex_match(lines[i + 1], std::regex(kPrefix + expected[i])))
        << lines[i + 1];
  }
}

// The log's last line is the line the report prints, for every kind of
// failure the entry point tells apart.
TEST(LaunchLog, FailureLineIsTheReportLine) {
  struct Case {
    std::exception_ptr failure;
    std::string line;
  };
  // The cases cover a `LaunchError` with and without a kind, another standard exception, exhausted
  // memory and a thrown `int`, which is no `std::exception` and gets the general text. The number
  // given with the `kIo` error does not appear in its line.
  const Case cases[] = {
      {std::make_exception_ptr(LaunchError("Choose a port.\nNow")),
       "Kestrune Beta: Choose a port.\\nNow"},
      {std::make_exception_ptr(
           LaunchError(ErrorKind::kIo, "Could not open /x: No space", 28)),
       "Kestrune Beta: Could not open /x: No space"},
      {std::make_exception_ptr(std::runtime_error("platform")),
       "Kestrune Beta: platform"},
      {std::make_exception_ptr(std::bad_alloc()),
       "Kestrune Beta: The launcher ran out of memory and stopped. A file it "
       "was rewriting was left as it was."},
      {std::make_exception_ptr(7),
       "Kestrune Beta: An unexpected error stopped the launch."},
  };
  for (const Case& c : cases) {
    LaunchLog log(withArgs({}));
    log.failed(c.failure);
    const auto lines = linesOf(log.text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(lines[1].find("] ") + 2), c.line);
  }
}

TEST(LaunchLog, WrittenAtTheEndOfWhatIsThereAndPrivate) {
  const ScratchFolder dir;
  const std::string path = dir.put("launcher.log", "an earlier launch\n", 0644);
  LaunchLog log(withArgs({"--service-only"}));
  log.printed("Kestrune Beta local profiles ready: ws://127.0.0.1:1024.");
  log.writeTo(path);
  // `writeTo` neither clears the lines nor, when none were lost, adds any. So `text()` still
  // equals what was appended, and the same log can be written a second time below.
  EXPECT_EQ(dir.get("launcher.log"), "an earlier launch\n" + log.text());
  EXPECT_EQ(dir.mode("launcher.log"), 0600u);

  // A new log is created private whatever the umask.
  const mode_t mask = ::umask(0);
  log.writeTo(dir.path("new.log"));
  ::umask(mask);
  EXPECT_EQ(dir.get("new.log"), log.text());
  EXPECT_EQ(dir.mode("new.log"), 0600u);
}

// Whatever lies in the log's place stays as it was, and the launch is not
// told: writeTo returns normally.
TEST(LaunchLog, UnwritableLogIsPassedOverAndLeftAlone) {
  const ScratchFolder dir;
  const std::string outside = dir.put("outside", "someone else's", 0644);
  const std::string log = dir.path("save/launcher.log");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> check;
  };
  // Opening a pipe that has no reader would normally block a writer, so that case also shows that
  // `writeTo` does not hang. In the hard link case a count of 2 shows that the log was not
  // replaced by a new file.
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(log); },
       [&] { EXPECT_TRUE(fs::is_directory(log)); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       [&] { EXPECT_TRUE(fs::is_fifo(log)); }},
      {"a symbolic link", [&] { fs::create_symlink(outside, log); },
       [&] { EXPECT_TRUE(fs::is_symlink(log)); }},
      {"a second name", [&] { fs::create_hard_link(outside, log); },
       [&] { EXPECT_EQ(fs::hard_link_count(outside), 2u); }},
      {"a missing folder", [&] { fs::remove_all(dir.path("save")); }, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes whatever the previous case left. Deleting a link takes away only that name, so
    // `outside` survives and its link count is back to 1.
    fs::remove_all(dir.path("save"));
    fs::create_directory(dir.path("save"));
    c.make();
    LaunchLog launch(withArgs({}));
    launch.writeTo(log);
    c.check();
    EXPECT_EQ(dir.get("outside"), "someone else's");
    // The mode matters for both link cases: `writeTo` makes an ordinary log 0600, and doing so
    // through a link would change this file.
    EXPECT_EQ(dir.mode("outside"), 0644u);
  }
}

}  // namespace
}  // namespace kestrune
