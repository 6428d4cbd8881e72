// --stop-service as a game's updater, a player or a support desk runs it,
// and the one service a save reached by two paths may have.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kNotRunning =
    "This save's local profile service is not running.\n";

pid_t recordedPid(const Sandbox& box) {
  return nlohmann::json::parse(
             readFile(box.multiplayer + "/service-process.json"))
      .at("pid");
}

std::string stopped(pid_t pid) {
  return "This save's local profile service was stopped (pid " +
         std::to_string(pid) + ").\n";
}

// The stand-in's helper, a child of its own in the service's process group,
// as the engine's own dialog is.
pid_t helperOf(const Sandbox& box) {
  for (const nlohmann::json& start :
       stubStarts(box.multiplayer + "/service.log")) {
    if (start.contains("helper")) return start.at("helper");
  }
  return -1;
}

TEST(StopE2E, StopsThisSavesServiceWithItsGroupAndRecord) {
  Sandbox box;
  box.env["KESTRUNE_STUB_HELPER"] = "1";
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  const pid_t service = recordedPid(box);
  const pid_t helper = helperOf(box);
  ASSERT_GT(helper, 0);

  // --status answers first and stops nothing.
  const Result status = box.run({"--status", "--stop-service"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(
      status.out.find("service processes: pid " + std::to_string(service)),
      std::string::npos)
      << status.out;
  EXPECT_FALSE(processGone(service));

  const Result r = box.run({"--no-ui", "--stop-service"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, stopped(service));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(processGone(service));
  EXPECT_TRUE(waitFor([&] { return processGone(helper); }, seconds(10)));
  if (!processGone(helper)) ::kill(helper, SIGKILL);
  EXPECT_FALSE(exists(box.multiplayer + "/service-process.json"));

  EXPECT_EQ(box.run({"--no-ui", "--stop-service"}).out, kNotRunning);
  // The next launch starts a service of its own again.
  const Result again = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(recordedPid(box), service);
}

TEST(StopE2E, NotRunningTouchesNothing) {
  Sandbox box;
  const Result r = box.run({"--no-ui", "--stop-service"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kNotRunning);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(box.save_root));
}

// Neither another save's service nor a program that answers and is recorded
// as this save's, but serves another store, is stopped.
TEST(StopE2E, AnotherSavesServiceAndALookAlikeAreLeftAlone) {
  Sandbox other;
  ASSERT_EQ(other.run({"--no-ui", "--service-only"}).status, 0);
  const pid_t others = recordedPid(other);

  Sandbox box;
  fs::create_directories(box.multiplayer);
  const std::string store = box.multiplayer + "/service.json";
  const StandInService look_alike(box, box.root + "/elsewhere/service.json",
                                  {{"KESTRUNE_STUB_STORE_PATH", store}});
  ASSERT_TRUE(look_alike.listening());
  writeFile(box.multiplayer + "/service-process.json",
            nlohmann::json{
                {"pid", look_alike.pid()}, {"port", box.port}, {"store", store}}
                .dump());

  const Result r = box.run({"--no-ui", "--stop-service"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNotRunning);
  EXPECT_FALSE(processGone(look_alike.pid()));
  EXPECT_FALSE(processGone(others));
  EXPECT_EQ(recordedPid(other), others);
  // The look-alike is the test's to end, not the sandbox's.
  fs::remove(box.multiplayer + "/service-process.json");
}

// With a link to the save, the save is one, whichever path a launch takes:
// a second launch through the other path starts no second service on its
// database and says which path the running one was started with.
TEST(StopE2E, OneSaveReachedByTwoPathsHasOneService) {
  Sandbox box;
  const std::string link = box.root + "/link to save";
  fs::create_directories(box.save_root);
  fs::create_symlink(box.save_root, link);
  ASSERT_EQ(
      box.run({"--no-ui", "--service-only"}, {{"KESTRUNE_USER_DATA", link}})
          .status,
      0);
  const pid_t service = recordedPid(box);
  const std::vector<std::string> before = listFolder(box.multiplayer);
  const std::string record =
      readFile(box.multiplayer + "/service-process.json");

  const testing::ReservedPort other_port;
  const std::string refusal =
      "Kestrune Beta: This save's local profile service is already running "
      "on port " +
      std::to_string(box.port) +
      ", started through another path to this save: " + link +
      "/kestrune/multiplayer/service.json. Stop it with --stop-service, then "
      "open Beta again.\n";
  for (const int port : {other_port.number(), box.port}) {
    const Result r =
        box.run({"--no-ui", "--service-only", "--port", std::to_string(port)});
    EXPECT_EQ(r.status, 1) << port;
    EXPECT_EQ(r.out, "") << port;
    EXPECT_EQ(r.err, refusal) << port;
  }
  EXPECT_EQ(listFolder(box.multiplayer), before);
  EXPECT_EQ(readFile(box.multiplayer + "/service-process.json"), record);
  EXPECT_EQ(stubStarts(box.multiplayer + "/service.log").size(), 1u);

  // --stop-service through the real path finds it the same way.
  const Result stop = box.run({"--no-ui", "--stop-service"});
  EXPECT_EQ(stop.out, stopped(service)) << stop.err;
  EXPECT_TRUE(processGone(service));
  const Result r = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A signal to the launcher while it waits for its service ends the service
// with its whole process group.
TEST(StopE2E, InterruptedStartEndsTheServicesGroup) {
  Sandbox box;
  const Launch launch = box.launch(
      {"--no-ui", "--service-only"},
      {{"KESTRUNE_STUB_HELPER", "1"},
       {"KESTRUNE_STUB_STORE_PATH", box.root + "/another/service.json"}});
  pid_t helper = -1;
  const bool started = waitFor(
      [&] {
        helper = helperOf(box);
        return helper > 0;
      },
      seconds(20));
  ::kill(launch.pid, SIGTERM);
  const Result r = finish(launch);
  ASSERT_TRUE(started);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kestrune Beta: The launch was interrupted by SIGTERM.\n");
  EXPECT_TRUE(waitFor([&] { return processGone(helper); }, seconds(10)));
  if (!processGone(helper)) ::kill(helper, SIGKILL);
  const std::vector<nlohmann::json> starts =
      stubStarts(box.multiplayer + "/service.log");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(
      waitFor([&] { return processGone(starts[0].at("pid")); }, seconds(10)));
}

}  // namespace
}  // namespace kestrune::e2e
