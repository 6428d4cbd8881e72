#include "launcher/stop_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/error.h"
#include "service/child_process.h"
#include "service/health.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Ended, a zombie of this test included.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat =
      testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.substr(stat.rfind(')') + 2, 1) == "Z";
}

// A save with its multiplayer folder, and stand-in services started by the
// test for it or for another store.
class StopServiceTest : public ::testing::Test {
 protected:
  StopServiceTest() {
    ctx_.env["KESTRUNE_USER_DATA"] = scratch_.path("save");
    multiplayer_ = scratch_.path("save/kestrune/multiplayer");
    store_ = multiplayer_ + "/service.json";
    record_ = multiplayer_ + "/service-process.json";
    fs::create_directories(multiplayer_);
  }
  ~StopServiceTest() override {
    for (ChildHandle& child : children_) {
      ::kill(child.pid(), SIGKILL);
      int status = 0;
      ::waitpid(child.pid(), &status, 0);
    }
  }

  // The stand-in service of `store`, listening once this returns; its report
  // line is the first of `log`.
  ChildHandle& service(const std::string& store, const Environment& env,
                       const std::string& log) {
    const testing::ReservedPort& port = ports_.emplace_back();
    children_.push_back(run(KESTRUNE_STUB_ENGINE_BINARY,
                            {"--script", "x", "--", "--store", store, "--port",
                             std::to_string(port.number())},
                            log, env));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!health(port.number()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return children_.back();
  }
  void record(pid_t pid) {
    testing::writeFile(record_, R"({"pid": )" + std::to_string(pid) +
                                    R"(, "port": 42420, "store": ")" + store_ +
                                    R"("})");
  }
  std::string stop(std::chrono::milliseconds bound) {
    return stopThisSavesService(ctx_, bound);
  }

  testing::ScratchFolder scratch_;
  Context ctx_;
  std::string multiplayer_;
  std::string store_;
  std::string record_;
  std::deque<testing::ReservedPort> ports_;
  std::deque<ChildHandle> children_;
};

TEST_F(StopServiceTest, StopsTheServiceWithWhatItStarted) {
  const std::string log = multiplayer_ + "/service.log";
  const pid_t pid = service(store_, {{"KESTRUNE_STUB_HELPER", "1"}}, log).pid();
  record(pid);
  const std::string text = testing::readFile(log);
  const pid_t helper =
      Json::parse(text.substr(0, text.find('\n'))).at("helper");

  EXPECT_EQ(stop(std::chrono::seconds(20)),
            "This save's local profile service was stopped (pid " +
                std::to_string(pid) + ").");
  EXPECT_TRUE(ended(pid));
  EXPECT_NE(testing::readFile(log).find("stopped by signal 15"),
            std::string::npos);
  // The helper is signalled with its group; it may take a moment to go.
  for (int i = 0; i < 1000 && !ended(helper); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended(helper));
  if (!ended(helper)) ::kill(helper, SIGKILL);
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(stop(std::chrono::seconds(20)),
            "This save's local profile service is not running.");
}

// A service that does not end within the bound is left running, and so is
// its record: nothing is killed.
TEST_F(StopServiceTest, AServiceThatStaysIsReportedAndNotKilled) {
  const pid_t pid = service(store_, {{"KESTRUNE_STUB_IGNORE_TERM", "1"}},
                            multiplayer_ + "/service.log")
                        .pid();
  record(pid);
  try {
    stop(std::chrono::milliseconds(300));
    ADD_FAILURE() << "the stop succeeded";
  } catch (const LaunchError& error) {
    EXPECT_EQ(error.description,
              "This save's local profile service (pid " + std::to_string(pid) +
                  ") did not stop within 0.3 seconds. Nothing was killed; try "
                  "again, or end it yourself.");
  }
  EXPECT_FALSE(ended(pid));
  EXPECT_TRUE(fs::exists(record_));
}

// Only a process whose command line serves this save's store is stopped:
// not another save's service, nor one that answers as this save's or is
// recorded as it. Records pointing nowhere are removed; a pipe in the
// record's place stops the stop, as it stops a launch.
TEST_F(StopServiceTest, NothingButThisSavesServiceIsStopped) {
  const pid_t other = service(scratch_.path("other/service.json"), {},
                              scratch_.path("other.log"))
                          .pid();
  const pid_t pretender =
      service(scratch_.path("elsewhere/service.json"),
              {{"KESTRUNE_STUB_STORE_PATH", store_}}, scratch_.path("p.log"))
          .pid();
  struct Case {
    const char* what;
    std::optional<std::string> record;
  };
  const Case cases[] = {
      {"no record", std::nullopt},
      {"a record naming the look-alike",
       R"({"pid": )" + std::to_string(pretender) + R"(, "port": 42420})"},
      {"a record naming another save's service",
       R"({"pid": )" + std::to_string(other) + R"(, "port": 42420})"},
      {"a damaged record", "{"},
  };
  for (const Case& c : cases) {
    if (c.record) testing::writeFile(record_, *c.record);
    EXPECT_EQ(stop(std::chrono::seconds(5)),
              "This save's local profile service is not running.")
        << c.what;
    EXPECT_FALSE(fs::exists(record_)) << c.what;
  }
  EXPECT_FALSE(ended(other));
  EXPECT_FALSE(ended(pretender));

  ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
  EXPECT_THROW(stop(std::chrono::seconds(5)), LaunchError);
  EXPECT_TRUE(fs::is_fifo(record_));
}

// A save that was never launched: nothing is created to find that out.
TEST_F(StopServiceTest, ASaveWithoutItsFolderHasNoService) {
  ctx_.env["KESTRUNE_USER_DATA"] = scratch_.path("new save");
  EXPECT_EQ(stop(std::chrono::seconds(5)),
            "This save's local profile service is not running.");
  EXPECT_FALSE(fs::exists(scratch_.path("new save")));
}

// One save reached by two paths: its service started through a link is
// found and stopped through the real path.
TEST_F(StopServiceTest, FindsTheServiceStartedThroughAnotherPath) {
  fs::create_symlink(scratch_.path("save"), scratch_.path("link"));
  const pid_t pid =
      service(scratch_.path("link/kestrune/multiplayer/service.json"), {},
              multiplayer_ + "/service.log")
          .pid();
  EXPECT_EQ(stop(std::chrono::seconds(20)),
            "This save's local profile service was stopped (pid " +
                std::to_string(pid) + ").");
  EXPECT_TRUE(ended(pid));
}

}  // namespace
}  // namespace kestrune
