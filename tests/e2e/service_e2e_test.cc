// The service link as a player meets it: the first launch starts the local
// profile service and the clients, a later launch reuses the service, and a
// port held by something else stops the launch with its message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/harness.h"
#include "files/json_document.h"

namespace kestrune::e2e {
namespace {

// The upper limit that awaitStarts gives waitFor for clients to report themselves; a start that
// arrives earlier ends the wait at once.
constexpr auto kPatience = std::chrono::seconds(20);
// The path is fixed at build time. The project test passes it as GODOT_BIN and then expects it
// back as the program that ran, so it must stay the same text in both places.
const char* const kStub = KESTRUNE_STUB_ENGINE_BINARY;

// Waits until `count` processes have started with `log`, as clients report
// themselves after the launcher has already gone.
std::vector<Json> awaitStarts(const std::string& log, size_t count) {
  // The wait asks for at least `count`, not exactly `count`, so a surplus start does not run into
  // the time limit. If the limit passes, the shorter list is returned all the same, and the
  // callers' ASSERT_EQ on the size reports the failure before they index into it.
  waitFor([&] { return stubStarts(log).size() >= count; }, kPatience);
  return stubStarts(log);
}

// Builds the exact argument list expected of the service. The tests compare it as a JSON array, so
// order counts as much as content. `location` is the pair that says where the game is loaded from:
// "--main-pack" with server.pck for the package, or "--path" with the folder for a project.
std::vector<std::string> serviceArgs(const Sandbox& box,
                                     const std::vector<std::string>& location) {
  std::vector<std::string> args = {"--headless"};
  args.insert(args.end(), location.begin(), location.end());
  const std::string mp = box.multiplayer;
  // The bare "--" ends the engine's own options; what follows is left for the script. Moving
  // "--store" or "--port" in front of it would change who reads them.
  args.insert(
      args.end(),
      {"--script", "res://game/multiplayer/local_service.gd", "--", "--store",
       mp + "/service.json", "--seed", mp + "/seed.json", "--profile-access",
       mp + "/local-access.json", "--port", std::to_string(box.port)});
  return args;
}

// The client counterpart of serviceArgs. The position must stay the last element, because the sort
// in ClientFlagsChooseSlotsAndFiles reads it with back().
std::vector<std::string> clientArgs(const std::vector<std::string>& location,
                                    const std::string& position) {
  std::vector<std::string> args = location;
  args.insert(args.end(), {"--windowed", "--resolution", "1280x800",
                           "--position", position});
  return args;
}

// A sound access file, as an earlier launch of the save leaves it, for a
// service that the test starts itself.
void writeAccessFile(const Sandbox& box) {
  // The token is 43 letters and one "=", 44 characters in all, which is the length of 32 bytes in
  // base64. The second raw string closes both the JSON string and the object.
  writeFile(box.multiplayer + "/local-access.json",
            R"({"version":1,"token":")" + std::string(43, 'A') + R"(="})");
}

TEST(ServiceE2E, FirstLaunchStartsTheServiceThenOneClient) {
  Sandbox box;
  // The stale session value is planted to tell the two children apart: the service must still see
  // it, while the client must start without it.
  const Result r = box.run({"--no-ui"}, {{"KESTRUNE_LOCAL_SESSION", "stale"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));
  EXPECT_EQ(r.err, "");

  const std::string mp = box.multiplayer;
  // Read without waiting, unlike the client log below: by the time a launch succeeds, the service
  // must already have reported its start.
  const auto service = stubStarts(mp + "/service.log");
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0]["mode"], "service");
  EXPECT_EQ(service[0]["program"], box.engine);
  EXPECT_EQ(
      service[0]["args"],
      Json(serviceArgs(box, {"--main-pack", box.resources + "/server.pck"})));
  // The service gets the launcher's environment unchanged.
  EXPECT_EQ(service[0]["env"].value("KESTRUNE_LOCAL_SESSION", ""), "stale");
  EXPECT_EQ(fileMode(mp + "/service.log"), 0600u);

  const Json record = Json::parse(readFile(mp + "/service-process.json"));
  // The whole object is compared, so an extra or missing key in the record fails the test just as
  // a wrong value does.
  EXPECT_EQ(record, (Json{{"pid", service[0]["pid"]},
                          {"port", box.port},
                          {"store", mp + "/service.json"},
                          {"beta_protocol", 2},
                          {"local_profile_protocol", 1}}));
  EXPECT_EQ(fileMode(mp + "/service-process.json"), 0600u);
  // Signal 0 delivers nothing and merely asks whether the process exists, so a result of 0 shows
  // that the service outlived the launcher.
  EXPECT_EQ(::kill(record["pid"].get<int>(), 0), 0) << "the service runs on";

  const auto clients = awaitStarts(mp + "/client.log", 1);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["program"], box.engine);
  EXPECT_EQ(
      clients[0]["args"],
      Json(clientArgs({"--main-pack", box.resources + "/Kestrune_Beta.pck"},
                      "80,80")));
  const Json& env = clients[0]["env"];
  // value() with an empty default turns a missing variable into a failed comparison with a
  // readable message, where operator[] on a const object needs the key to be there.
  EXPECT_EQ(env.value("KESTRUNE_LOCAL_PROFILES", ""),
            mp + "/local-access.json");
  EXPECT_EQ(env.value("KESTRUNE_SERVER_URL", ""),
            "ws://127.0.0.1:" + std::to_string(box.port));
  EXPECT_EQ(env.value("KESTRUNE_LOCAL_DATA_DIR", ""), box.game_folder);
  EXPECT_EQ(env.value("KESTRUNE_LOCAL_SETTINGS", ""),
            box.game_folder + "/settings.json");
  EXPECT_EQ(env.value("KESTRUNE_USER_DATA", ""), box.save_root);
  // Checked with contains() because value() with an empty default could not tell a removed
  // variable from one set to nothing.
  EXPECT_FALSE(env.contains("KESTRUNE_LOCAL_SESSION"));
  EXPECT_EQ(fileMode(mp + "/client.log"), 0600u);
  EXPECT_FALSE(exists(mp + "/second-client.log"));
}

TEST(ServiceE2E, ClientFlagsChooseSlotsAndFiles) {
  // One expected client. The log and the settings file go together, while the position depends on
  // the order in which the launch starts its clients.
  struct Client {
    std::string log;
    std::string position;
    std::string settings;
  };
  struct Case {
    std::vector<std::string> flags;
    std::vector<Client> clients;
  };
  const Client first = {"client.log", "80,80", "settings.json"};
  // The second client's files in the first slot, as when "--second-client" is given alone: 80,80
  // belongs to the slot, not to the player.
  const Client second_at_0 = {"second-client.log", "80,80",
                              "second-settings.json"};
  const Client second_at_1 = {"second-client.log", "200,150",
                              "second-settings.json"};
  // "--two-clients" adds a second client beside the first, and "--second-client" moves the first
  // slot to the second client's files. With both flags the two clients share second-client.log, at
  // 80,80 and 200,150. "--service-only" wins over "--two-clients".
  const Case cases[] = {
      {{"--two-clients"}, {first, second_at_1}},
      {{"--second-client"}, {second_at_0}},
      {{"--two-clients", "--second-client"}, {second_at_0, second_at_1}},
      {{"--service-only"}, {}},
      {{"--service-only", "--two-clients"}, {}},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.flags);
    Sandbox box;
    std::vector<std::string> args = {"--no-ui"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Result r = box.run(args, {{"KESTRUNE_LOCAL_SESSION", "stale"}});
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, readyLine(box)) << what;
    EXPECT_EQ(stubStarts(box.multiplayer + "/service.log").size(), 1u) << what;

    // Groups the expected clients by log and keeps their slot order. For "--two-clients" each log
    // gets one entry; with "--second-client" added, second-client.log gets two and client.log
    // none.
    std::map<std::string, std::vector<Client>> by_log;
    for (const Client& client : c.clients) by_log[client.log].push_back(client);
    for (const std::string log : {"client.log", "second-client.log"}) {
      // operator[] makes an empty list for a log that no client uses, and that is what sends the
      // loop into the branch for an absent log.
      const std::vector<Client>& expected = by_log[log];
      const std::string path = box.multiplayer + "/" + log;
      if (expected.empty()) {
        // The launcher creates a client's log before starting it.
        EXPECT_FALSE(exists(path)) << what << " " << log;
        continue;
      }
      auto seen = awaitStarts(path, expected.size());
      ASSERT_EQ(seen.size(), expected.size()) << what << " " << log;
      // Two clients on one log may report in either order; the slot shows
      // in the position, "80,80" for slot 0.
      std::sort(seen.begin(), seen.end(), [](const Json& a, const Json& b) {
        // True just when `a` is in slot 0 and `b` is not, so equal positions count as equivalent
        // and the order stays valid for std::sort. Starts seen as 200,150 then 80,80 are swapped
        // to match `expected`, which lists slot 0 first.
        return a["args"].back() == "80,80" && b["args"].back() != "80,80";
      });
      for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["args"],
                  Json(clientArgs(
                      {"--main-pack", box.resources + "/Kestrune_Beta.pck"},
                      expected[i].position)))
            << what;
        EXPECT_EQ(seen[i]["env"].value("KESTRUNE_LOCAL_SETTINGS", ""),
                  box.game_folder + "/" + expected[i].settings)
            << what;
        EXPECT_FALSE(seen[i]["env"].contains("KESTRUNE_LOCAL_SESSION")) << what;
      }
    }
  }
}

TEST(ServiceE2E, ProjectFolderRunsServiceAndClientsFromIt) {
  Sandbox box;
  const std::string project = box.root + "/project";
  // With a project, the location arguments become "--path" and the folder for service and clients
  // alike, and GODOT_BIN replaces the packaged engine as the program.
  const Result r = box.run({"--no-ui", "--two-clients", "--project", project},
                           {{"GODOT_BIN", kStub}});
  ASSERT_EQ(r.status, 0) << r.err;

  const auto service = stubStarts(box.multiplayer + "/service.log");
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0]["program"], kStub);
  EXPECT_EQ(service[0]["args"], Json(serviceArgs(box, {"--path", project})));
  for (const auto& [log, position] :
       {std::pair{"client.log", "80,80"},
        std::pair{"second-client.log", "200,150"}}) {
    const auto clients = awaitStarts(box.multiplayer + "/" + log, 1);
    ASSERT_EQ(clients.size(), 1u) << log;
    EXPECT_EQ(clients[0]["program"], kStub) << log;
    EXPECT_EQ(clients[0]["args"],
              Json(clientArgs({"--path", project}, position)))
        << log;
  }
}

TEST(ServiceE2E, SecondLaunchReusesTheRunningService) {
  Sandbox box;
  // Started without a client, so that the one start found in client.log at the end can come from
  // the second launch alone.
  const Result first = box.run({"--no-ui", "--service-only"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The reuse path needs the access file that the first launch wrote.
  const std::string access_path = box.multiplayer + "/local-access.json";
  ASSERT_TRUE(exists(access_path));
  const std::string access = readFile(access_path);
  const std::string record_path = box.multiplayer + "/service-process.json";
  const std::string record = readFile(record_path);

  const Result again = box.run({"--no-ui"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, readyLine(box));
  // The stub adds an entry for each start, so a count still at 1 means that the second launch
  // started no service of its own.
  EXPECT_EQ(stubStarts(box.multiplayer + "/service.log").size(), 1u);
  // The record and the access file are compared as text: a reuse that rewrote them with equal
  // meaning but other bytes would fail too.
  EXPECT_EQ(readFile(record_path), record);
  EXPECT_EQ(readFile(access_path), access);
  const auto clients = awaitStarts(box.multiplayer + "/client.log", 1);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["env"].value("KESTRUNE_SERVER_URL", ""),
            "ws://127.0.0.1:" + std::to_string(box.port));
}

TEST(ServiceE2E, ServiceThatCannotStartFailsTheLaunch) {
  Sandbox box;
  // The variable reaches the stub because the service inherits the launcher's environment
  // unchanged; it makes the stub end instead of serving.
  const Result r = box.run({"--no-ui"}, {{"KESTRUNE_STUB_EXIT", "1"}},
                           std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Kestrune Beta: The local profile service did not start. "
            "Read " +
                box.multiplayer + "/service.log.\n");
  // Neither a process record nor a client log may remain: the launch has to stop before it records
  // the service or turns to the client.
  EXPECT_FALSE(exists(box.multiplayer + "/service-process.json"));
  EXPECT_FALSE(exists(box.multiplayer + "/client.log"));
}

TEST(ServiceE2E, PortHeldByAnotherServiceStopsTheLaunch) {
  const std::string other_save =
      "Kestrune Beta: Port {port} belongs to another service or save. Use "
      "--port with a free port.\n";
  const std::string older =
      "Kestrune Beta: Close Kestrune and stop its older local service, then "
      "reopen Beta. Your saved players are preserved.\n";
  const std::string no_access =
      "Kestrune Beta: The running local service is missing its access file. "
      "Close Kestrune and restart the local service before reopening Beta.\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string message;
    bool own_store;
    // Whether a valid access file is in place beforehand. It is left out in one case, where
    // everything else about the service matches.
    bool access_file;
  };
  const Case cases[] = {
      {"another save", {}, other_save, false, true},
      {"another service",
       {{"KESTRUNE_STUB_SERVICE", "chat"}},
       other_save,
       true,
       true},
      {"older protocol", {{"KESTRUNE_STUB_PROTOCOL", "0"}}, older, true, true},
      {"no access file", {}, no_access, true, false},
  };
  for (const Case& c : cases) {
    Sandbox box;
    const std::string mp = box.multiplayer;
    std::filesystem::create_directories(mp);
    if (c.access_file) writeAccessFile(box);
    // Lives to the end of the loop body, so it holds the port for the whole launch and goes before
    // `box`, which was declared earlier.
    const StandInService foreign(
        box, c.own_store ? mp + "/service.json" : box.root + "/b/service.json",
        c.env);
    const auto before = listFolder(mp);

    const Result r = box.run({"--no-ui"});
    std::string message = c.message;
    // The port differs from sandbox to sandbox, so the table holds a six-character placeholder
    // that is filled in here. Messages without it pass through unchanged.
    if (const auto at = message.find("{port}"); at != std::string::npos) {
      message.replace(at, 6, std::to_string(box.port));
    }
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, message) << c.what;
    // Nothing migrated, created or started; the lock file and the launcher's
    // log are the only traces.
    auto after = listFolder(mp);
    // Erasing a name that is not in the list does nothing, so neither trace is required to exist.
    for (const char* trace : {"launcher.lock", "launcher.log"}) {
      after.erase(std::remove(after.begin(), after.end(), trace), after.end());
    }
    EXPECT_EQ(after, before) << c.what;
  }
}

TEST(ServiceE2E, TwoLaunchersTogetherStartOneService) {
  Sandbox box;
  // Both launchers are started before either is waited for, so they can compete for the start.
  // Calling box.run twice would put them one after the other and test plain reuse.
  const Launch launches[2] = {box.launch({"--no-ui", "--service-only"}),
                              box.launch({"--no-ui", "--service-only"})};
  for (const Launch& launch : launches) {
    const Result r = finish(launch);
    // The launcher that loses the race must succeed as well, with the same ready line, by taking
    // up the service that the other one started.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readyLine(box));
  }
  const auto service = stubStarts(box.multiplayer + "/service.log");
  ASSERT_EQ(service.size(), 1u);
  // The record must name the process that really started; a pid written by the losing launcher
  // would show up here.
  EXPECT_EQ(Json::parse(readFile(box.multiplayer + "/service-process.json"))
                .at("pid"),
            service[0]["pid"]);
}

}  // namespace
}  // namespace kestrune::e2e
