/*
 * Runs startService against a stub engine whose behaviour each test picks through KESTRUNE_STUB_*
 * environment variables, then checks the outcome from outside. The fixture builds a save folder
 * and takes a port, and start() hands these to startService together with trace_. What happened is
 * read back from that trace, the service record, the service log and the state of the process.
 * trace_.pid also tells TearDown what to stop, so a test that has already reaped its service must
 * set it to 0.
 */
#include "service/service_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/error.h"
#include "service/child_process.h"
#include "service/health.h"
#include "files/json_document.h"
#include "support/error_kind.h"
#include "support/files.h"
#include "support/ports.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

// Safety net for waits that end well before it.
constexpr auto kPatience = std::chrono::seconds(20);

// The condition is tested before the clock, so it runs at least once, and it is not called again
// after it has returned true. That matters for conditions that reap a child, which can succeed
// only once.
bool waitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Reaps a child of this test; true when it ended by itself or on SIGTERM.
bool reap(pid_t pid, int* status) {
  // With WNOHANG, waitpid returns 0 while the child still runs, hence the polling. For a pid that
  // was reaped before it returns -1, which never equals `pid`, so the call would use up all of
  // kPatience and return false.
  return waitUntil([&] { return ::waitpid(pid, status, WNOHANG) == pid; });
}

class ServiceStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folders.
    const fs::path root =
        fs::temp_directory_path() /
        ("kestrune-start-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root_ = root.string();
    save_.root = root_;
    save_.game_folder = root_ + "/kestrune";
    save_.multiplayer = root_ + "/kestrune/multiplayer";
    fs::create_directories(save_.multiplayer);
    // Derived from save_, so the save's paths have to be set first.
    files_ = serviceFiles(save_);
    engine_.executable = KESTRUNE_STUB_ENGINE_BINARY;
    engine_.engine_args = {"--main-pack", root_ + "/server.pck"};
    port_ = reserved_.number();
  }
  void TearDown() override {
    for (const pid_t pid : {trace_.pid, other_}) {
      // A pid of 0 means there is nothing to stop. It must not reach kill, where 0 addresses the
      // test's own process group.
      if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
        int status = 0;
        reap(pid, &status);
      }
    }
    fs::remove_all(root_);
  }

  // ServiceOptions keeps references, which is enough here because startService returns before
  // `env` and the members go away. trace_ is filled in as the wait proceeds, so it can be examined
  // after a throw too.
  void start(const Environment& env, std::chrono::milliseconds deadline,
             std::chrono::milliseconds pause = kProbePause,
             std::chrono::milliseconds probe_wait = kHealthWait) {
    startService({.env = env,
                  .engine = engine_,
                  .save = save_,
                  .files = files_,
                  .port = port_,
                  .deadline = deadline,
                  .pause = pause,
                  .probe_wait = probe_wait,
                  .trace = &trace_});
  }
  std::string record() const {
    return save_.multiplayer + "/service-process.json";
  }
  // Has to match the text that startService puts together, word for word.
  std::string failure() const {
    return "The local profile service did not start. Read " +
           save_.multiplayer + "/service.log.";
  }

  std::string root_;
  SaveTree save_;
  ServiceFiles files_;
  EngineLocation engine_;
  testing::ReservedPort reserved_;
  int port_ = 0;
  // startService adds to the counts without resetting them, so a test that starts several services
  // clears this before each one.
  ReadinessTrace trace_;
  pid_t other_ = 0;  // a service the test starts itself
};

TEST_F(ServiceStartTest, ArgumentsForPackAndProjectRuns) {
  const std::vector<std::string> script = {
      "--script",    "res://game/multiplayer/local_service.gd",
      "--",          "--store",
      files_.store,  "--seed",
      files_.seed,   "--profile-access",
      files_.access, "--port",
      "42420"};
  std::vector<std::string> packed = {"--headless", "--main-pack",
                                     root_ + "/server.pck"};
  packed.insert(packed.end(), script.begin(), script.end());
  EXPECT_EQ(serviceArguments(engine_, files_, 42420), packed);
  // One for "--headless", two engine arguments and the eleven of `script`: 1 + 2 + 11 = 14.
  EXPECT_EQ(packed.size(), 14u);

  engine_.engine_args = {"--path", "/dev/project"};
  std::vector<std::string> project = {"--headless", "--path", "/dev/project"};
  project.insert(project.end(), script.begin(), script.end());
  EXPECT_EQ(serviceArguments(engine_, files_, 42420), project);
}

TEST_F(ServiceStartTest, ReadyOnTheFirstProbeNeedsNoPause) {
  // This save's service already answers on the port when the new one starts,
  // so the very first probe is ready; the new process just ends.
  ChildHandle other =
      run(KESTRUNE_STUB_ENGINE_BINARY, serviceArguments(engine_, files_, port_),
          root_ + "/other.log", {});
  other_ = other.pid();
  // Without this wait the first probe could come before the other service listens, and a pause
  // would follow.
  ASSERT_TRUE(waitUntil([&] { return health(port_).has_value(); }));

  start({{"KESTRUNE_STUB_EXIT", "0"}}, std::chrono::seconds(20));
  EXPECT_EQ(trace_.end, ReadinessTrace::End::kReady);
  EXPECT_EQ(trace_.probes, 1);
  EXPECT_EQ(trace_.pauses, 0);
  // The record names the process just launched, although the other one gave the answer: readiness
  // looks at the service name, store, protocol and listener's owner, not at the pid.
  EXPECT_EQ(document::read(record()).at("pid"), trace_.pid);
}

TEST_F(ServiceStartTest, ServiceThatComesUpLateIsWaitedFor) {
  start({{"KESTRUNE_STUB_LISTEN_DELAY_MS", "1000"}, {"KESTRUNE_KEPT", "yes"}},
        std::chrono::seconds(20));
  EXPECT_EQ(trace_.end, ReadinessTrace::End::kReady);
  EXPECT_GE(trace_.pauses, 1);
  // One probe runs before the loop and one after each pause, so five pauses would mean six probes.
  EXPECT_EQ(trace_.probes, trace_.pauses + 1);
  EXPECT_FALSE(trace_.terminated);
  EXPECT_EQ(::kill(trace_.pid, 0), 0) << "the service keeps running";

  EXPECT_EQ(document::read(record()), (Json{{"pid", trace_.pid},
                                            {"port", port_},
                                            {"store", files_.store},
                                            {"beta_protocol", 2},
                                            {"local_profile_protocol", 1}}));
  const std::string log = readFile(save_.multiplayer + "/service.log");
  const Json report = Json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(report["args"], Json(serviceArguments(engine_, files_, port_)));
  // The whole object is compared, so a variable added to the reported environment fails the test
  // just as a lost one does.
  EXPECT_EQ(report["env"], (Json{{"KESTRUNE_STUB_LISTEN_DELAY_MS", "1000"},
                                 {"KESTRUNE_KEPT", "yes"}}));
}

// A launcher stopped (Ctrl-Z) in the wait and continued past its deadline
// probes once more before it gives up, and keeps a service that got ready
// meanwhile. The long pause stands for the stop.
TEST_F(ServiceStartTest,
       WaitPastItsDeadlineProbesOnceMoreAndKeepsAReadyService) {
  // The first probe comes before the stub listens at 300 ms. The 1500 ms pause then outlasts both
  // that delay and the 1 ms deadline, which leaves only the final probe to find the service ready.
  start({{"KESTRUNE_STUB_LISTEN_DELAY_MS", "300"}},
        std::chrono::milliseconds(1), std::chrono::milliseconds(1500));
  EXPECT_EQ(trace_.end, ReadinessTrace::End::kReady);
  EXPECT_EQ(trace_.probes, 2);
  EXPECT_EQ(trace_.pauses, 1);
  EXPECT_FALSE(trace_.terminated);
  ASSERT_TRUE(fs::exists(record()));
  EXPECT_EQ(::kill(trace_.pid, 0), 0) << "the ready service was stopped";
}

TEST_F(ServiceStartTest, RecordSaysProtocolOneWhateverTheServiceReports) {
  // Any positive protocol counts as ready, so 7 passes the wait, while the record is written with
  // a constant 1.
  start({{"KESTRUNE_STUB_PROTOCOL", "7"}}, std::chrono::seconds(20));
  EXPECT_EQ(document::read(record()).at("local_profile_protocol"), 1);
}

TEST_F(ServiceStartTest, ServiceThatExitsIsNoticedWithoutTerminating) {
  // A deadline far off: only the exit can end this wait early.
  try {
    start({{"KESTRUNE_STUB_EXIT", "3"}}, std::chrono::seconds(60));
    FAIL() << "the start succeeded";
  } catch (const LaunchError& error) {
    EXPECT_EQ(error.description, failure());
  }
  EXPECT_EQ(trace_.end, ReadinessTrace::End::kExited);
  // False because the service was no longer running when its group was signalled; the signal is
  // sent all the same.
  EXPECT_FALSE(trace_.terminated);
  // The wait asks whether the service still runs only after a pause, so an exit is never noticed
  // sooner.
  EXPECT_GE(trace_.pauses, 1);
  EXPECT_FALSE(fs::exists(record()));
  trace_.pid = 0;  // reaped by the wait
}

TEST_F(ServiceStartTest, WrongAnswersUntilTheDeadlineStopTheService) {
  const Environment wrong[] = {
      {{"KESTRUNE_STUB_SERVICE", "kestrune.remote"}},
      {{"KESTRUNE_STUB_STORE_PATH", "/another/save/service.json"}},
      {{"KESTRUNE_STUB_PROTOCOL", "0"}},
      {{"KESTRUNE_STUB_REPLY", "binary"}},
      {{"KESTRUNE_STUB_REPLY", "silent"}},
  };
  for (const Environment& env : wrong) {
    const std::string what = env.begin()->first + "=" + env.begin()->second;
    trace_ = {};
    reserved_ = testing::ReservedPort();
    port_ = reserved_.number();
    // Shortened bounds: a silent peer costs a probe's wait, not a second.
    EXPECT_TRUE(testing::failsWith(
        [&] {
          // For the silent peer, probes and pauses nominally end at 150, 200, 350 and 400 ms. The
          // deadline has then passed and the last probe ends near 550 ms: three probes, two
          // pauses.
          start(env, std::chrono::milliseconds(400),
                std::chrono::milliseconds(50), std::chrono::milliseconds(150));
        },
        ErrorKind::kLaunch, failure()))
        << what;
    EXPECT_EQ(trace_.end, ReadinessTrace::End::kTimedOut) << what;
    // One probe after the pause that passed the deadline, before giving up.
    EXPECT_EQ(trace_.probes, trace_.pauses + 1) << what;
    EXPECT_TRUE(trace_.terminated) << what;
    EXPECT_FALSE(fs::exists(record())) << what;
    int status = 0;
    // startService signals the service but leaves it to be reaped here. The status must be a
    // normal exit with 0, so a service killed outright by the signal would fail the check.
    ASSERT_TRUE(reap(trace_.pid, &status)) << what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;
    trace_.pid = 0;
  }
  // The log is not removed between rounds, so the count comes out right only if each start appends
  // to it.
  const std::string log = readFile(save_.multiplayer + "/service.log");
  size_t stops = 0;
  for (size_t at = 0;
       (at = log.find("stopped by signal 15", at)) != std::string::npos; ++at) {
    ++stops;
  }
  EXPECT_EQ(stops, std::size(wrong)) << log;
}

// A service that does not become ready takes its whole process group with
// it: the engine's own alert dialog, or a helper it started, is not left on
// screen, whether the wait gave up or the service ended by itself.
TEST_F(ServiceStartTest, AServiceThatFailsTakesItsHelpersWithIt) {
  struct Case {
    const char* what;
    Environment env;
    ReadinessTrace::End end;
  };
  const Case cases[] = {
      {"never ready",
       {{"KESTRUNE_STUB_STORE_PATH", "/another/save/service.json"}},
       ReadinessTrace::End::kTimedOut},
      {"ended by itself",
       {{"KESTRUNE_STUB_EXIT", "3"}},
       ReadinessTrace::End::kExited},
  };
  for (const Case& c : cases) {
    trace_ = {};
    // Starts append to the log, and the helper's pid is read from its first line, so that line has
    // to belong to this case.
    fs::remove(save_.multiplayer + "/service.log");
    Environment env = c.env;
    env["KESTRUNE_STUB_HELPER"] = "1";
    EXPECT_THROW(start(env, std::chrono::milliseconds(500)), LaunchError)
        << c.what;
    // The wait checks for an exit before it checks the deadline, so the second case gives kExited
    // even if the pause overruns the 500 ms.
    EXPECT_EQ(trace_.end, c.end) << c.what;
    const std::string log = readFile(save_.multiplayer + "/service.log");
    const pid_t helper =
        Json::parse(log.substr(0, log.find('\n'))).at("helper");
    const auto gone = [helper] {
      // A dead helper that nobody has reaped still answers signal 0, so success here does not
      // prove that it runs.
      if (::kill(helper, 0) != 0) return true;
      const std::string stat =
          readFile("/proc/" + std::to_string(helper) + "/stat");
      // The state follows the command name, which is in parentheses and may itself contain ")",
      // hence the search from the end. In "12 (a) b) Z 1" the last ")" plus two characters gives
      // "Z".
      return stat.substr(stat.rfind(')') + 2, 1) == "Z";
    };
    EXPECT_TRUE(waitUntil(gone)) << c.what;
    if (!gone()) ::kill(helper, SIGKILL);
    // Reaped already when the wait saw it end.
    EXPECT_TRUE(waitUntil([&] {
      int status = 0;
      const pid_t rc = ::waitpid(trace_.pid, &status, WNOHANG);
      return rc == trace_.pid || rc < 0;
    })) << c.what;
    trace_.pid = 0;
  }
}

TEST_F(ServiceStartTest, MissingEngineIsThePlatformError) {
  engine_.executable = root_ + "/no-engine";
  EXPECT_EQ(testing::failureKind([&] { start({}, std::chrono::seconds(20)); }),
            ErrorKind::kMissing);
  // The launch fails before the first probe and before trace_.pid is set, so TearDown has nothing
  // to stop.
  EXPECT_EQ(trace_.probes, 0);
  EXPECT_TRUE(fs::exists(save_.multiplayer + "/service.log"));
}

TEST_F(ServiceStartTest, UnwritableRecordFailsAndLeavesTheServiceRunning) {
  // The record is written only after the service is ready, outside the block that terminates it on
  // an error. The failed write therefore reaches the caller while the service runs on, and
  // TearDown ends it.
  fs::create_directories(record());  // a folder where the file should go
  try {
    start({}, std::chrono::seconds(20));
    FAIL() << "the start succeeded";
  } catch (const LaunchError& error) {
    EXPECT_EQ(error.kind, ErrorKind::kIo)
        << "not the write error: " << error.description;
  }
  EXPECT_EQ(trace_.end, ReadinessTrace::End::kReady);
  EXPECT_FALSE(trace_.terminated);
  EXPECT_EQ(::kill(trace_.pid, 0), 0);
}

}  // namespace
}  // namespace kestrune
