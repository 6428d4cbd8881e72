/*
 * Checks planned client launches against written-out arguments, paths and environments, without
 * starting a client. The fixture lays out a small package on disk, because locating the engine
 * checks the executable and the packs, while the save's folders are only given as strings. Each
 * test sends its flags and environment through one helper that locates the engine and plans from
 * the result.
 */
#include "launcher/clients.h"

#include <gtest/gtest.h>

#include "launcher/engine.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

// What varies between clients in the flag table; the log and settings are bare file names, joined
// to the save's folders when compared.
struct Expected {
  std::string position;
  std::string log;
  std::string settings;
};

// Plans the clients as a launch would: the engine is located in a package
// laid out in a scratch folder, so the client's pack comes from the engine
// location and every expectation below is written out in full.
class PlannedClientsTest : public ::testing::Test {
 protected:
  PlannedClientsTest()
      : package_{scratch_.path("pkg"), scratch_.path("pkg/Contents/Resources")},
        port_{42424, serverUrl(42424)} {
    // The mode matters: locateEngine refuses an engine that is not an executable file. The packs
    // below can be empty, as they are only opened.
    scratch_.put("pkg/Contents/MacOS/KestruneEngine", "#!/bin/sh\n", 0755);
    scratch_.put("pkg/Contents/Resources/server.pck", "");
    scratch_.put("pkg/Contents/Resources/Kestrune_Beta.pck", "");
    save_.game_folder = "/save/kestrune";
    save_.multiplayer = "/save/kestrune/multiplayer";
    files_ = serviceFiles(save_);
  }

  std::vector<ClientLaunch> plan(const std::vector<std::string>& args,
                                 Environment env = {}) const {
    Context ctx;
    ctx.args = args;
    ctx.env = std::move(env);
    return plannedClients(ctx, locateEngine(ctx, package_), save_, files_,
                          port_);
  }

  // Must stay declared before package_, whose initializer asks it for paths: members are built in
  // declaration order.
  testing::ScratchFolder scratch_;
  platform::PackageFolders package_;
  SaveTree save_;
  ServiceFiles files_;
  Port port_;
};

TEST_F(PlannedClientsTest, SlotsAndKindsFollowTheFlags) {
  // The digit is the slot and the word the kind: second0 has the second kind's files at slot 0's
  // position.
  const Expected first0 = {"80,80", "client.log", "settings.json"};
  const Expected second0 = {"80,80", "second-client.log",
                            "second-settings.json"};
  const Expected second1 = {"200,150", "second-client.log",
                            "second-settings.json"};
  struct Case {
    std::vector<std::string> args;
    std::vector<Expected> clients;
  };
  const Case cases[] = {
      {{}, {first0}},
      {{"--two-clients"}, {first0, second1}},
      {{"--second-client"}, {second0}},
      {{"--second-client", "--two-clients"}, {second0, second1}},
      {{"--service-only", "--two-clients"}, {}},
      {{"--service-only"}, {}},
      // A port value that reads as a flag counts as that flag.
      {{"--port", "--two-clients"}, {first0, second1}},
  };
  for (const Case& c : cases) {
    const auto clients = plan(c.args);
    // Stops here on a mismatch, since the loop below indexes c.clients by the planned clients'
    // count and could run past its end.
    ASSERT_EQ(clients.size(), c.clients.size())
        << ::testing::PrintToString(c.args);
    for (size_t i = 0; i < clients.size(); ++i) {
      const Expected& e = c.clients[i];
      EXPECT_EQ(
          clients[i].arguments,
          (std::vector<std::string>{
              "--main-pack",
              scratch_.root() + "/pkg/Contents/Resources/Kestrune_Beta.pck",
              "--windowed", "--resolution", "1280x800", "--position",
              e.position}));
      EXPECT_EQ(clients[i].log, "/save/kestrune/multiplayer/" + e.log);
      EXPECT_EQ(clients[i].env.at("KESTRUNE_LOCAL_SETTINGS"),
                "/save/kestrune/" + e.settings);
    }
  }
}

TEST_F(PlannedClientsTest, EnvironmentPointsAtTheServiceAndDropsTheSession) {
  // HOME and KESTRUNE_USER_DATA must pass through, the session must vanish, and the server URL and
  // profiles must be replaced.
  const Environment launcher = {
      {"HOME", "/home/p"},
      {"KESTRUNE_LOCAL_SESSION", "stale"},
      {"KESTRUNE_SERVER_URL", "ws://elsewhere"},
      {"KESTRUNE_LOCAL_PROFILES", "/old"},
      {"KESTRUNE_USER_DATA", "/save"},
  };
  const std::string settings[] = {"/save/kestrune/settings.json",
                                  "/save/kestrune/second-settings.json"};
  const auto clients = plan({"--two-clients"}, launcher);
  ASSERT_EQ(clients.size(), 2u);
  for (size_t slot = 0; slot < clients.size(); ++slot) {
    const Environment expected = {
        {"HOME", "/home/p"},
        {"KESTRUNE_USER_DATA", "/save"},
        {"KESTRUNE_LOCAL_PROFILES",
         "/save/kestrune/multiplayer/local-access.json"},
        {"KESTRUNE_SERVER_URL", "ws://127.0.0.1:42424"},
        {"KESTRUNE_LOCAL_DATA_DIR", "/save/kestrune"},
        {"KESTRUNE_LOCAL_SETTINGS", settings[slot]},
    };
    // Compares the whole environment, so a leftover session or an unexpected extra variable fails
    // too.
    EXPECT_EQ(clients[slot].env, expected) << "slot " << slot;
  }
}

TEST_F(PlannedClientsTest, ProjectFolderReplacesTheClientPack) {
  // With a project the engine comes from GODOT_BIN, so it points at the fixture's executable to
  // get past locateEngine's check.
  const auto clients =
      plan({"--project", "/dev/project"},
           {{"GODOT_BIN", scratch_.path("pkg/Contents/MacOS/KestruneEngine")}});
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].arguments,
            (std::vector<std::string>{"--path", "/dev/project", "--windowed",
                                      "--resolution", "1280x800", "--position",
                                      "80,80"}));
}

}  // namespace
}  // namespace kestrune
