// The launcher's own log, "launcher.log" in the multiplayer folder, as a
// support desk reads it after a player's launches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "e2e/harness.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;

// Checks launcher.log against what the launches did and printed. Tests run the launcher in a
// Sandbox, let logLines split the file into time, pid and text, and compare these with the
// expected steps and with the launch's own output. One group of tests covers the content: steps,
// failures, secrets and quoted arguments. The other covers the file itself: no log before the
// lock, something else in its place, and rotation beyond the limit. Launches of one sandbox append
// to the same log, so a test that runs several has to tell them apart by position or pid.
constexpr off_t kLogLimit = off_t{10} * 1024 * 1024;

// A line of the log: its time, the launcher's pid and what it says.
struct Line {
  // Kept as text: the format has a fixed width and is in UTC, so comparing two strings compares
  // the times.
  std::string time;
  long pid = 0;
  std::string text;
};

// Reads the whole file and matches each line in full, so the text is everything after the
// bracketed pid. A line of another shape fails the test and is left out of the result, which may
// therefore be shorter than the file.
std::vector<Line> logLines(const std::string& path) {
  std::vector<Line> lines;
  std::istringstream in(readFile(path));
  const std::regex shape(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) \[(\d+)\] (.*))");
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, shape)) {
      // ADD_FAILURE records the failure and carries on; an ASSERT would not compile in a function
      // that returns a value.
      ADD_FAILURE() << "not a log line: " << text;
      continue;
    }
    lines.push_back({m[1], std::stol(m[2]), m[3]});
  }
  return lines;
}

// The text of the first line of `lines` that begins with `start`.
std::string lineStarting(const std::vector<Line>& lines,
                         const std::string& start) {
  for (const Line& line : lines) {
    // Searching backwards from position 0 can match only at the very beginning, which makes this a
    // prefix test.
    if (line.text.rfind(start, 0) == 0) return line.text;
  }
  // A visible marker lets a test expect the absence of a line, and shows up plainly when an
  // expected line is missing.
  return "<none>";
}

// Gives the pid as text because the callers build it into patterns. A missing record or field
// throws, which fails the test.
std::string serviceRecordPid(const Sandbox& box) {
  return std::to_string(
      nlohmann::json::parse(readFile(box.multiplayer + "/service-process.json"))
          .at("pid")
          .get<long>());
}

// One ordinary account and two marked is_test, so the cleanup has exactly two to remove. The word
// "credits" also serves as a trace of save content that must not turn up in the log.
constexpr const char* kDatabase = R"({
  "version": 1,
  "accounts": {
    "ada": {"profile": {"credits": 100}},
    "bot-1": {"is_test": true, "profile": {"credits": 999}},
    "bot-2": {"is_test": true, "profile": {}}
  },
  "matches": {}
})";

// Launches twice on one save: the first finds a database to back up and clean and starts the
// service, the second finds that service and reuses it. The log is then cut at the second launch
// line and each part is checked by itself.
TEST(LauncherLogE2E, EachLaunchTellsItsStepsAndItsReadyLine) {
  Sandbox box;
  fs::create_directories(box.multiplayer);
  writeFile(box.multiplayer + "/service.json", kDatabase);
  const std::string log = box.multiplayer + "/launcher.log";

  Result first = box.run({"--no-ui", "--service-only"});
  ASSERT_EQ(first.status, 0) << first.err;
  Result again = box.run({"--no-ui", "--service-only"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(fileMode(log), 0600u);

  const std::vector<Line> lines = logLines(log);
  ASSERT_FALSE(lines.empty());
  // Two launches, each in one piece under a pid of its own.
  std::vector<std::size_t> starts;
  // A launch begins with the line that lists its arguments. With 13 steps after that line the
  // first launch fills indexes 0 to 13, so starts becomes {0, 14}.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find(", arguments: ") != std::string::npos) {
      starts.push_back(i);
    }
  }
  ASSERT_EQ(starts.size(), 2u) << readFile(log);
  const std::vector<Line> fresh(lines.begin(), lines.begin() + starts[1]);
  const std::vector<Line> reuse(lines.begin() + starts[1], lines.end());
  for (const auto* launch : {&fresh, &reuse}) {
    // A foreign pid inside a part would mean that the lines of two launches were mixed.
    for (const Line& line : *launch) EXPECT_EQ(line.pid, launch->front().pid);
    // Equal times are allowed, since steps may fall within the same millisecond.
    EXPECT_LE(launch->front().time, launch->back().time);
  }
  EXPECT_NE(fresh.front().pid, reuse.front().pid);
  EXPECT_LE(fresh.back().time, reuse.front().time);

  EXPECT_EQ(fresh.front().text,
            std::string("Kestrune Beta launcher ") + KESTRUNE_VERSION +
                R"(, arguments: "--no-ui" "--service-only")");
  // The duration has exactly one decimal, as in "lock: done in 0.3 ms".
  const std::string step = R"(: done in \d+\.\d ms)";
  const std::string backups = box.game_folder + "/beta-backups/";
  // In the order in which the launcher must log them. Paths enter the patterns unescaped, so a dot
  // in them matches any character. The service pid is read after both launches but fits the first
  // as well, because the second reuses that service.
  const std::vector<std::string> fresh_steps = {
      "engine" + step + "; " + box.engine,
      "save folders" + step + "; " + box.multiplayer,
      "lock" + step,
      "stale files" + step,
      "port" + step + "; " + std::to_string(box.port),
      "probe" + step + "; nothing answers on port " + std::to_string(box.port),
      "pre-migration backup" + step + "; backup " + backups +
          "local-profiles-.*",
      "synthetic-account cleanup" + step + "; backup " + backups +
          ".*; removed 2 synthetic accounts: bot-1, bot-2",
      "access file" + step + "; created",
      "seed manifest" + step + "; the cleanup wrote the database",
      "service" + step + "; started, pid " + serviceRecordPid(box) + ", port " +
          std::to_string(box.port),
      "Kestrune Beta local profiles ready: .*",
      "clients" + step + "; none started",
  };
  // The extra one is the launch line. The count is asserted before the loop reads fresh[i + 1],
  // and it also catches a step that is not in the list.
  ASSERT_EQ(fresh.size(), fresh_steps.size() + 1) << readFile(log);
  for (std::size_t i = 0; i < fresh_steps.size(); ++i) {
    // The whole text must match, so the plain "lock" pattern also proves that no waiting was
    // noted.
    EXPECT_TRUE(std::regex_match(fresh[i + 1].text, std::regex(fresh_steps[i])))
        << fresh[i + 1].text << "\n  is not\n"
        << fresh_steps[i];
  }
  // Exactly the line the launch printed.
  EXPECT_EQ(lineStarting(fresh, "Kestrune Beta local") + "\n", first.out);
  EXPECT_EQ(lineStarting(reuse, "Kestrune Beta local") + "\n", again.out);

  EXPECT_TRUE(std::regex_match(
      lineStarting(reuse, "probe"),
      std::regex("probe" + step + "; this save's service answers on port " +
                 std::to_string(box.port))));
  EXPECT_TRUE(std::regex_match(lineStarting(reuse, "access file"),
                               std::regex("access file" + step + "; valid")));
  EXPECT_TRUE(std::regex_match(
      lineStarting(reuse, "service"),
      std::regex("service" + step + "; reused, pid " + serviceRecordPid(box) +
                 ", port " + std::to_string(box.port))));
  // With the service already answering, the second launch must not record a backup.
  EXPECT_EQ(lineStarting(reuse, "pre-migration"), "<none>");

  // The access token, and every token of the seed, are the save's secrets.
  const std::string text = readFile(log);
  // The token is read from the access file the launcher made and is searched for in the raw text,
  // not in the parsed lines.
  const auto access =
      nlohmann::json::parse(readFile(box.multiplayer + "/local-access.json"));
  EXPECT_EQ(text.find(access.at("token").get<std::string>()),
            std::string::npos);
  EXPECT_EQ(text.find("credits"), std::string::npos) << "save content";

  // "--status" names the log and its size.
  const Result status = box.run({"--status"});
  // The size is measured after the command has ended, so a status run that added to the log after
  // printing would fail here.
  EXPECT_NE(status.out.find("\nlauncher.log: " +
                            std::to_string(fs::file_size(log)) + " bytes\n"),
            std::string::npos)
      << status.out;
}

TEST(LauncherLogE2E, FailureLineIsLoggedExactlyAsPrinted) {
  Sandbox box;
  // A failure under the lock: the port's range.
  Result r = box.run({"--no-ui", "--port", "80"});
  ASSERT_EQ(r.status, 1);
  const std::vector<Line> lines = logLines(box.multiplayer + "/launcher.log");
  // Needed before the next line: with fewer than two lines, size() - 2 would wrap around to a huge
  // index.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2].text,
                               std::regex(R"(port: failed in \d+\.\d ms)")));
  // A parsed line holds no newline, so equality also means that the error output was this single
  // line.
  EXPECT_EQ(lines.back().text + "\n", r.err);

  // A failure in the middle of the migration, on a line of its own.
  writeFile(box.multiplayer + "/seed.json", "{ not json");
  // The database is valid and only the seed is broken, so it is the cleanup that fails, after
  // earlier steps have succeeded.
  writeFile(box.multiplayer + "/service.json", kDatabase);
  r = box.run({"--no-ui"});
  ASSERT_EQ(r.status, 1);
  const std::vector<Line> after = logLines(box.multiplayer + "/launcher.log");
  EXPECT_EQ(after.back().text + "\n", r.err);
  EXPECT_TRUE(std::regex_match(
      after[after.size() - 2].text,
      std::regex(R"(synthetic-account cleanup: failed in \d+\.\d ms)")));
}

// Before the save tree and its lock exist there is no log to write to: an
// engine that is missing is told on the error stream alone.
TEST(LauncherLogE2E, FailureBeforeTheLockLeavesNoLog) {
  Sandbox box;
  // The folder is there beforehand, so a missing log cannot be put down to a missing folder.
  fs::create_directories(box.multiplayer);
  fs::remove(box.engine);
  const Result r = box.run({"--no-ui"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(box.multiplayer + "/launcher.log"));
}

// Whatever lies in the log's place, the launch prints what it would have
// printed with a log, succeeds or fails as it would have, and leaves that
// thing as it was.
TEST(LauncherLogE2E, LogThatCannotBeWrittenChangesNothingOfTheLaunch) {
  // An obstacle in the log's place: `make` puts it there before the launches and `check` looks at
  // it after them.
  struct Case {
    const char* what;
    std::function<void(const Sandbox&, const std::string&)> make;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"a folder",
       [](const Sandbox&, const std::string& log) {
         fs::create_directory(log);
         // The file inside shows whether the folder was emptied or replaced.
         writeFile(log + "/inside", "x");
       },
       [](const std::string& log) {
         EXPECT_EQ(readFile(log + "/inside"), "x");
       }},
      {"a named pipe",
       [](const Sandbox&, const std::string& log) {
         // Opening a named pipe just for writing normally blocks until a reader comes, so a
         // launcher that did so would hang here.
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
       },
       [](const std::string& log) { EXPECT_TRUE(fs::is_fifo(log)); }},
      {"a link out of the save",
       [](const Sandbox& box, const std::string& log) {
         writeFile(box.root + "/outside", "theirs");
         fs::create_symlink(box.root + "/outside", log);
       },
       [](const std::string& log) {
         // read_symlink throws if the log is no longer a link, so this covers the link as well as
         // its target.
         EXPECT_EQ(readFile(fs::read_symlink(log).string()), "theirs");
       }},
      {"a second name of a file outside",
       [](const Sandbox& box, const std::string& log) {
         writeFile(box.root + "/outside", "theirs");
         // By type this is an ordinary file in the save; its link count of two is what tells it
         // from a log of the launcher's own.
         fs::create_hard_link(box.root + "/outside", log);
       },
       [](const std::string& log) { EXPECT_EQ(readFile(log), "theirs"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    fs::create_directories(box.multiplayer);
    const std::string log = box.multiplayer + "/launcher.log";
    c.make(box, log);
    const std::string outside = box.root + "/outside";
    // Taken after the obstacle is made and before the launches, since a chmod of the log would
    // reach the outside file through either kind of link. Zero means that this case has no outside
    // file.
    const mode_t outside_mode = exists(outside) ? fileMode(outside) : 0;

    Result r = box.run({"--no-ui", "--service-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readyLine(box));
    // The unusable log must not be mentioned to the player either.
    EXPECT_EQ(r.err, "");
    // The second launch fails on purpose, to show that its message and status do not depend on the
    // log.
    r = box.run({"--no-ui", "--port", "80"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Kestrune Beta: Choose a local port from 1024 through 65535.\n");
    c.check(log);
    if (outside_mode != 0) {
      EXPECT_EQ(readFile(outside), "theirs");
      EXPECT_EQ(fileMode(outside), outside_mode);
    }
  }
}

TEST(LauncherLogE2E, LogBeyondItsLimitIsRotated) {
  Sandbox box;
  fs::create_directories(box.multiplayer);
  const std::string log = box.multiplayer + "/launcher.log";
  writeFile(log, "the oldest launch\n");
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  // Extends the file with zero bytes without writing them: 18 bytes of text grow to 10485761, one
  // byte over the limit.
  ASSERT_EQ(::truncate(log.c_str(), kLogLimit + 1), 0);

  const Result r = box.run({"--no-ui", "--service-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(log + ".1"), static_cast<uintmax_t>(kLogLimit) + 1);
  // 18 is the length of the marker with its newline; finding it shows that the old file was moved
  // and not begun anew.
  EXPECT_EQ(readFile(log + ".1").substr(0, 18), "the oldest launch\n");
  const std::vector<Line> lines = logLines(log);
  ASSERT_FALSE(lines.empty());
  // The new log opens with the launch line and ends with the clients step, so the rotation came
  // before the first line and split no launch.
  EXPECT_NE(lines.front().text.find(", arguments: "), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines.back().text,
                               std::regex(R"(clients: done in .*)")));
  for (const Line& line : lines) EXPECT_EQ(line.pid, lines.front().pid);
  EXPECT_EQ(fileMode(log), 0600u);

  const Result status = box.run({"--status"});
  // "previous" is the size of the rotated file, which the status run reports beside the current
  // one.
  EXPECT_NE(
      status.out.find("\nlauncher.log: " + std::to_string(fs::file_size(log)) +
                      " bytes, previous " + std::to_string(kLogLimit + 1) +
                      " bytes\n"),
      std::string::npos)
      << status.out;
}

// Arguments are the player's or the desktop's, not the launcher's: each is
// shown quoted and escaped, so that one launch line stays one line.
TEST(LauncherLogE2E, ArgumentsStayOnTheLaunchLine) {
  Sandbox box;
  // One argument carries a newline that could pass for a second log line, the other a terminal
  // sequence that sets the window title. Neither stops the launch.
  const Result r = box.run({"--no-ui", "--service-only",
                            "--from-desktop\nforged line", "\x1b]0;title\x07"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Line> lines = logLines(box.multiplayer + "/launcher.log");
  ASSERT_FALSE(lines.empty());
  // The expected text is a raw string, so \n and \x1b stand for a backslash and the characters
  // after it, not for the control characters that were passed in.
  EXPECT_EQ(lines.front().text,
            std::string("Kestrune Beta launcher ") + KESTRUNE_VERSION +
                R"(, arguments: "--no-ui" "--service-only" )"
                R"("--from-desktop\nforged line" "\x1b]0;title\x07")");
}

}  // namespace
}  // namespace kestrune::e2e
