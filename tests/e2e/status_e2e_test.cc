// The questions a player or a support desk asks without launching anything:
// "--help", "--version" and "--status".
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "e2e/harness.h"
#include "support/tmpfs.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;

// Every entry below `root` (links not followed) with its mode and, for a
// file, its content.
std::map<std::string, std::string> treeState(const std::string& root) {
  // The map is sorted by path, so two snapshots compare equal whatever order the folder is walked
  // in. Times are not part of the state: a file rewritten with the same bytes and mode goes
  // unnoticed.
  std::map<std::string, std::string> state;
  // A missing root gives an empty map, because the recursive iterator would throw on it.
  if (!fs::exists(root)) return state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string& value = state[entry.path().string()];
    // st_mode holds the file type as well as the permission bits, so a file replaced by a link or
    // folder of the same name also counts as a change.
    value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) value.append(readFile(entry.path().string()));
  }
  return state;
}

// The value of the "name: value" line for `name`, or "<none>".
std::string fact(const std::string& out, const std::string& name) {
  // The newline in front ties the name to the start of a line, and the colon ends it. Asking for
  // "service" therefore matches neither "recorded service: " nor "service.log: ". `text` gets its
  // own leading newline so that the first line can match too.
  const std::string key = "\n" + name + ": ";
  const std::string text = "\n" + out;
  const auto at = text.find(key);
  if (at == std::string::npos) return "<none>";
  // For "port: 1024 (from --port)" on the first line, the key is found at 0 and is 7 long, `end`
  // is 25, and the 18 characters between are returned. On a last line without a newline `end` is
  // npos, the count becomes huge, and substr stops at the end of the text.
  const auto end = text.find('\n', at + key.size());
  return text.substr(at + key.size(), end - at - key.size());
}

// Runs the launcher of `box` with its environment as the user `uid`:`gid`,
// the groups dropped in the child before exec.
Result runAs(const Sandbox& box, uid_t uid, gid_t gid,
             const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {box.launcher};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : box.env)
    env_text.push_back(name + "=" + value);
  // Both vectors are built before the fork, because allocating memory in the child is not among
  // the calls allowed there.
  const std::vector<char*> argv = execVector(argv_text);
  const std::vector<char*> envp = execVector(env_text);
  int out[2];
  int err[2];
  // O_CLOEXEC closes the original pipe ends at exec. The copies that dup2 puts on 1 and 2 do not
  // carry the flag, so the launcher keeps just its standard streams.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int in = ::open("/dev/null", O_RDONLY);
    // The order matters: groups and gid are dropped while the process is still root, since after
    // setuid it would no longer be allowed to. chdir also comes first, with root's rights. If any
    // step fails the child ends with 126, and a failed exec gives 127, as in a shell.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 ||
        ::dup2(err[1], 2) < 0 || ::chdir(box.root.c_str()) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) throw std::runtime_error("fork failed");
  // The parent's write ends are closed just above. Were they still open, reading the pipes would
  // not reach end of file after the child has gone.
  return collect(pid, out[0], err[0], std::chrono::seconds(60));
}

TEST(StatusE2E, HelpAndVersionAnswerBeforeAnythingElse) {
  Sandbox box;
  // No package around the launcher and no save: a launch would fail.
  fs::remove(box.engine);
  const Result help = box.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Phrases the help must contain, not its full text, so the wording around them may change
  // freely.
  for (const char* text :
       {"Usage: kestrune-launcher", "--project FOLDER", "--port NUMBER",
        "--service-only", "--two-clients", "--second-client", "--no-ui",
        "--status", "--stop-service", "KESTRUNE_USER_DATA",
        "KESTRUNE_LOCAL_PORT", "GODOT_BIN", "XDG_DATA_HOME",
        "Kestrune Beta.app/Contents/MacOS", "Exit status"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }

  // The extra launch flag shows that "--version" takes precedence: nothing is started although two
  // clients are asked for.
  const Result version = box.run({"--version", "--two-clients"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            std::string("Kestrune Beta launcher ") + KESTRUNE_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  // Checked after both runs, for the save named by the environment and for the default data folder
  // below the home, so that neither question creates one.
  EXPECT_FALSE(exists(box.save_root));
  EXPECT_FALSE(exists(box.root + "/home/.local"));
}

TEST(StatusE2E, MissingAndFreshSavesAreReportedAndLeftAlone) {
  Sandbox box;
  Result r = box.run({"--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(box.save_root));
  EXPECT_EQ(fact(r.out, "version"), KESTRUNE_VERSION);
  EXPECT_EQ(fact(r.out, "package"), box.package + " (bundle layout)");
  EXPECT_EQ(fact(r.out, "engine"), box.engine + " (executable)");
  EXPECT_EQ(fact(r.out, "service pack"), box.resources + "/server.pck");
  // The save root does not exist yet; being reported as missing must not bring it into being, as
  // the check above asserts.
  EXPECT_EQ(fact(r.out, "save root"), box.save_root + " (missing)");
  EXPECT_EQ(fact(r.out, "multiplayer folder"), box.multiplayer + " (missing)");
  EXPECT_EQ(fact(r.out, "port"),
            std::to_string(box.port) + " (from KESTRUNE_LOCAL_PORT)");
  EXPECT_EQ(fact(r.out, "service"),
            "nothing answers on port " + std::to_string(box.port));
  EXPECT_EQ(fact(r.out, "service processes"), "none");

  // Creates the save root and the game folder on the way, so the save now exists but holds no
  // files.
  fs::create_directories(box.multiplayer);
  const auto before = treeState(box.save_root);
  // The option wins over the KESTRUNE_LOCAL_PORT that the sandbox sets, and the report names the
  // source. 1024 is the lowest port the launcher accepts.
  r = box.run({"--status", "--port", "1024"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(treeState(box.save_root), before);
  EXPECT_EQ(fact(r.out, "multiplayer folder"), box.multiplayer);
  EXPECT_EQ(fact(r.out, "port"), "1024 (from --port)");
  for (const char* file : {"access file", "seed manifest", "identity record",
                           "primary profile", "database"}) {
    EXPECT_EQ(fact(r.out, file), "absent") << file;
  }
  EXPECT_EQ(fact(r.out, "pre-migration backup"), "not done");
  EXPECT_EQ(fact(r.out, "service.log"), "absent");

  // 80 lies below the range of 1024 through 65535. The question itself still succeeds with status
  // 0, and the line says what a launch would do.
  r = box.run({"--status", "--port", "80"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fact(r.out, "port"),
            "invalid: --port \"80\" is out of range; the launch stops with "
            "\"Choose a local port from 1024 through 65535.\"");
}

TEST(StatusE2E, RunningServiceIsShownAndNothingChanges) {
  Sandbox box;
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  // Read from the file so that the output can be searched for it further down: the report may call
  // the access file valid but must not print its secret.
  const std::string token =
      nlohmann::json::parse(readFile(box.multiplayer + "/local-access.json"))
          .at("token")
          .get<std::string>();
  const int pid =
      nlohmann::json::parse(readFile(box.multiplayer + "/service-process.json"))
          .at("pid")
          .get<int>();
  // The snapshot comes after the launch, so it covers the files that the launch wrote and
  // "--status" must leave alone.
  const auto before = treeState(box.save_root);

  const Result r = box.run({"--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(treeState(box.save_root), before);
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(fact(r.out, "service"), "this save's service runs on port " +
                                        std::to_string(box.port) + " (pid " +
                                        std::to_string(pid) + ")");
  // The line is left out here because the service that answers on the port is the recorded one,
  // and naming it twice would add nothing.
  EXPECT_EQ(fact(r.out, "recorded service"), "<none>");
  EXPECT_EQ(fact(r.out, "service processes"),
            "pid " + std::to_string(pid) + " on port " +
                std::to_string(box.port) + "; --stop-service stops it");
  EXPECT_EQ(fact(r.out, "access file"), "valid");
  EXPECT_EQ(fact(r.out, "seed manifest"), "valid");
  // regex_match has to match the whole value, so "not done" with further text behind it would
  // fail. Whether a backup was taken is left open.
  EXPECT_TRUE(std::regex_match(fact(r.out, "pre-migration backup"),
                               std::regex("not done|done .*")));
  // The time is written with hyphens in place of colons and ends in Z.
  EXPECT_TRUE(std::regex_match(
      fact(r.out, "synthetic-account cleanup"),
      std::regex("done \\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ")));
  EXPECT_TRUE(
      std::regex_match(fact(r.out, "service.log"), std::regex("\\d+ bytes")));

  // Asked on another port, the recorded service is named beside the probe.
  const testing::ReservedPort free_port;
  // No service of this save answers on the other port, so the report has to take the pid and the
  // port from the record instead. The port expected is still box.port, not the one asked about.
  const Result other =
      box.run({"--status"},
              {{"KESTRUNE_LOCAL_PORT", std::to_string(free_port.number())}});
  EXPECT_EQ(
      fact(other.out, "recorded service"),
      "pid " + std::to_string(pid) + " on port " + std::to_string(box.port));
}

TEST(StatusE2E, InvalidFilesShowTheLaunchsMessageAndStayAsTheyWere) {
  struct Case {
    // The name of the status line to look up with fact(); "primary profile" appears twice, once
    // for a bad file and once for a backup left without its profile.
    const char* fact;
    const char* file;  // below the save root
    const char* text;
    // The full value of that line: "invalid: " followed by the words a launch would stop with.
    const char* message;
  };
  // Each case puts a single file into an otherwise empty save, so the message cannot come from
  // another file. The file that holds just "{}" is a profile backup: what makes it invalid is that
  // the profile beside it is missing, so "absent" would be the wrong answer.
  const Case cases[] = {
      {"access file", "kestrune/multiplayer/local-access.json",
       R"({"version": 1, "token": "short"})",
       "invalid: Local profile access is invalid. Restore local-access.json "
       "from your backup; existing players were not replaced."},
      {"seed manifest", "kestrune/multiplayer/seed.json",
       R"({"version": 2, "accounts": []})",
       "invalid: The existing seed manifest is invalid. Its accounts were not "
       "replaced."},
      {"identity record", "kestrune/multiplayer/identity-v1.json",
       R"({"version": 1, "account_id": "a", "source_save": "/elsewhere"})",
       "invalid: The existing identity does not match this local save. No "
       "player was replaced."},
      {"primary profile", "kestrune/profile.json",
       R"({"format": "other", "version": 2, "payload": {"profile_name": "A"}})",
       "invalid: The existing profile has an unsupported format. It was "
       "backed up and was not replaced."},
      {"primary profile", "kestrune/profile.json.bak", "{}",
       "invalid: The primary profile is missing but its backup exists. "
       "Restore the verified profile backup before continuing; no empty "
       "replacement was created."},
      {"database", "kestrune/multiplayer/service.json", R"({"version": 2})",
       "invalid: The multiplayer database and its backup are invalid or "
       "unsupported. Both were preserved."},
  };
  for (const Case& c : cases) {
    Sandbox box;
    fs::create_directories(box.multiplayer);
    writeFile(box.save_root + "/" + c.file, c.text);
    const auto before = treeState(box.save_root);
    const Result r = box.run({"--status"});
    // An invalid file is a finding of the report, not a failure of the command, so the exit status
    // stays 0.
    EXPECT_EQ(r.status, 0) << c.file;
    EXPECT_EQ(fact(r.out, c.fact), c.message) << c.file;
    EXPECT_EQ(treeState(box.save_root), before) << c.file;
  }
}

TEST(StatusE2E, AnotherSavesServiceOnThePortIsRefusedAsALaunchWouldBe) {
  Sandbox box;
  Sandbox other;
  // Moves the second sandbox's service onto the port that the first one will ask about. Both have
  // their own save, so the service is sound but belongs to someone else.
  other.env["KESTRUNE_LOCAL_PORT"] = std::to_string(box.port);
  ASSERT_EQ(other.run({"--no-ui", "--service-only"}).status, 0);

  const Result r = box.run({"--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fact(r.out, "service"),
            "refused: Port " + std::to_string(box.port) +
                " belongs to another service or save. Use --port with a free "
                "port.");
  // The save that asks has never been launched, and being refused must not create it.
  EXPECT_FALSE(exists(box.save_root));
}

TEST(StatusE2E, UnreadableFilesAreReportedAsUnreadableNotAbsent) {
  // Changing to another user with setgroups, setgid and setuid in runAs needs root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "Needs root, to run the launcher as the user nobody.";
  }
  passwd record{};
  passwd* nobody = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 even when there is no such user and then leaves the result pointer null,
  // so both have to be checked. The strings of the entry lie in `buffer`.
  if (::getpwnam_r("nobody", &record, buffer.data(), buffer.size(), &nobody) !=
          0 ||
      nobody == nullptr) {
    GTEST_SKIP() << "This machine has no user nobody.";
  }
  Sandbox box;
  // Walks from the folder above the sandbox up to the root, where a path is its own parent. For
  // /tmp/box it looks at /tmp and then stops. Without the execute bit for others on a folder,
  // nobody could not pass through it, and every answer would be a refusal for the wrong reason.
  for (fs::path above = fs::path(box.root).parent_path();
       above != above.parent_path(); above = above.parent_path()) {
    if ((fs::status(above).permissions() & fs::perms::others_exec) ==
        fs::perms::none) {
      GTEST_SKIP() << "The temporary folder lies where nobody cannot reach.";
    }
  }
  // A save a launch has prepared, then its multiplayer folder kept from
  // nobody; everything above it may be looked at.
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  // The service is stopped first, so that it cannot answer on the port or change files while the
  // snapshots are compared.
  box.stopService();
  // The files must really exist: then "absent" would be a false answer, and "unreadable" is the
  // one that tells the truth.
  for (const char* file :
       {"service.log", "client.log", "second-client.log", "service.log.1",
        "beta-v2-migration-pending.json", "local-profiles-v1-migration.json"}) {
    writeFile(box.multiplayer + "/" + file, "{}");
  }
  // Replaces the record the launch left. Its content plays no part in the result, because nobody
  // cannot open it.
  writeFile(box.multiplayer + "/service-process.json", R"({"port": 1024})");
  writeFile(box.game_folder + "/profile.json",
            R"({"format": "kestrune.local_profile", "version": 2,)"
            R"( "payload": {"profile_name": "A"}})");
  // 0755 lets nobody enter and list these folders but not write in them, which is why the game
  // folder below is reported as not writable.
  for (const std::string& folder :
       {box.root, box.save_root, box.game_folder, box.root + "/home"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
  }
  ASSERT_EQ(::chmod((box.game_folder + "/profile.json").c_str(), 0644), 0);
  // 0700 with root as owner shuts nobody out of the folder altogether: even asking whether a file
  // in it exists is denied.
  ASSERT_EQ(::chmod(box.multiplayer.c_str(), 0700), 0);
  const auto before = treeState(box.save_root);

  const Result r = runAs(box, nobody->pw_uid, nobody->pw_gid, {"--status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(treeState(box.save_root), before);
  const std::string denied = "unreadable: Permission denied";
  // Looked at, but the user nobody could not write in root's folder.
  EXPECT_EQ(fact(r.out, "game folder"),
            box.game_folder + " (not writable: Permission denied)");
  EXPECT_EQ(fact(r.out, "multiplayer folder"),
            box.multiplayer + " (" + denied + ")");
  // Each of these lies in the closed folder, so the lookup fails with a permission error and not
  // with "no such file"; the report must keep the two apart.
  for (const char* name :
       {"access file", "seed manifest", "identity record", "database",
        "pre-migration backup", "synthetic-account cleanup", "service.log",
        "client.log", "second-client.log"}) {
    EXPECT_EQ(fact(r.out, name), denied) << name;
  }
  // The profile lies outside the folder: it is still judged.
  EXPECT_EQ(fact(r.out, "primary profile"), "valid");
  // The record cannot be read, so a launch would stop on it.
  EXPECT_EQ(fact(r.out, "service"),
            "refused: Could not open " + box.multiplayer +
                "/service-process.json: Permission denied");
  EXPECT_EQ(fact(r.out, "recorded service"), "<none>");
}

// The user "nobody", when the machine has one and it may reach `box`.
std::optional<std::pair<uid_t, gid_t>> nobodyFor(const Sandbox& box) {
  passwd record{};
  passwd* nobody = nullptr;
  std::vector<char> buffer(16384);
  // A null result with return value 0 means that the user does not exist, so it counts as a reason
  // for nullopt just as an error does.
  if (::getpwnam_r("nobody", &record, buffer.data(), buffer.size(), &nobody) !=
          0 ||
      nobody == nullptr) {
    return std::nullopt;
  }
  // Folders above the sandbox that others may not pass through also give nullopt, so the caller
  // skips instead of testing the wrong refusal. The sandbox's own folders are opened by the
  // caller.
  for (fs::path above = fs::path(box.root).parent_path();
       above != above.parent_path(); above = above.parent_path()) {
    if ((fs::status(above).permissions() & fs::perms::others_exec) ==
        fs::perms::none) {
      return std::nullopt;
    }
  }
  // The ids are copied out, so the result does not depend on `record` and `buffer`, which end with
  // the function.
  return std::pair{nobody->pw_uid, nobody->pw_gid};
}

// Whether the launch could write where it has to is judged for the user who
// asks, and the launch of that user fails where "--status" says it would.
// Root passes every permission check, so as root the question is asked as
// the user nobody, of folders root owns; any other user asks of folders it
// has made 0500.
TEST(StatusE2E, FoldersTheLaunchWritesAreJudgedForTheUserWhoAsks) {
  Sandbox box;
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  box.stopService();
  Result r = box.run({"--status"});
  // The baseline: for a user who may write, the line is the bare path without any remark in
  // brackets.
  for (const auto& [name, path] :
       {std::pair{"save root", box.save_root},
        std::pair{"game folder", box.game_folder},
        std::pair{"multiplayer folder", box.multiplayer},
        std::pair{"backups folder", box.game_folder + "/beta-backups"}}) {
    EXPECT_EQ(fact(r.out, name), path) << name;
  }

  // Hides which user asks, so that the steps below are written once for root and for other users.
  std::function<Result(const std::vector<std::string>&)> ask;
  // The mode that shuts out the asking user. 0500 takes the write bit from the owner, who asks
  // here; as root it becomes 0755 below, which keeps out nobody but not the owner.
  mode_t closed = 0500;
  if (::geteuid() == 0) {
    const auto nobody = nobodyFor(box);
    if (!nobody) GTEST_SKIP() << "No user nobody that may reach the sandbox.";
    // `nobody` is captured by copy because it ends with this block while `ask` is used until the
    // end of the test; `box` outlives both and is taken by reference.
    ask = [&box, nobody](const std::vector<std::string>& args) {
      return runAs(box, nobody->first, nobody->second, args);
    };
    closed = 0755;
    for (const std::string& folder : {box.root, box.root + "/home"}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
    }
  } else {
    ask = [&box](const std::vector<std::string>& args) {
      return box.run(args);
    };
  }
  const std::string denied = "Permission denied";

  // A game folder that may not be written, above a multiplayer folder that
  // may: the game cannot keep its settings, and says so.
  ASSERT_EQ(::chmod(box.save_root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(box.game_folder.c_str(), closed), 0);
  // Open to all, so that any complaint about this folder cannot come from its write bits.
  ASSERT_EQ(::chmod(box.multiplayer.c_str(), 0777), 0);
  const auto before = treeState(box.save_root);
  r = ask({"--status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(treeState(box.save_root), before);
  EXPECT_EQ(fact(r.out, "game folder"),
            box.game_folder + " (not writable: " + denied + ")");
  // The save root is 0755 in both runs. That shuts out nobody, while an ordinary user owns the
  // folder and may write in it, so the expected line depends on who asks.
  EXPECT_EQ(fact(r.out, "save root"),
            ::geteuid() == 0 ? box.save_root + " (not writable: " + denied + ")"
                             : box.save_root);
  if (::geteuid() == 0) {
    // nobody may write in root's 0777 folder, but the launch makes it
    // private, which only its owner may.
    EXPECT_EQ(fact(r.out, "multiplayer folder"),
              box.multiplayer +
                  " (not writable: owned by another user, and the launch "
                  "makes it private)");
    // The real launch has to confirm the forecast. Changing the mode of a folder owned by someone
    // else fails with "Operation not permitted", even where its mode is 0777.
    const Result launch = ask({"--no-ui", "--service-only"});
    EXPECT_EQ(launch.status, 1);
    EXPECT_NE(launch.err.find(box.multiplayer), std::string::npos)
        << launch.err;
    EXPECT_NE(launch.err.find("Operation not permitted"), std::string::npos)
        << launch.err;
  } else {
    EXPECT_EQ(fact(r.out, "multiplayer folder"), box.multiplayer);
  }
  // Write access has to come back before the folder is removed: a user other than root cannot
  // delete entries from a folder that is 0500.
  ASSERT_EQ(::chmod(box.game_folder.c_str(), 0700), 0);

  // Folders the launch would create, below one it may not write in.
  fs::remove_all(box.game_folder);
  // Closed only after the removal, which itself needs write access to the save root.
  ASSERT_EQ(::chmod(box.save_root.c_str(), closed), 0);
  r = ask({"--status"});
  // All three folders are now missing, and the nearest one that exists is the save root. The same
  // ending therefore fits each line, and it names the folder that blocks the creation instead of
  // the one asked about.
  const std::string cannot =
      " (missing; " + box.save_root + " is not writable: " + denied + ")";
  EXPECT_EQ(fact(r.out, "game folder"), box.game_folder + cannot);
  EXPECT_EQ(fact(r.out, "multiplayer folder"), box.multiplayer + cannot);
  EXPECT_EQ(fact(r.out, "backups folder"),
            box.game_folder + "/beta-backups" + cannot);
  // The launch stops at the first folder it would create, the game folder, so its message names
  // that one and not the multiplayer folder below it.
  const Result launch = ask({"--no-ui", "--service-only"});
  EXPECT_EQ(launch.status, 1);
  EXPECT_EQ(launch.err, "Kestrune Beta: Could not create the folder " +
                            box.game_folder + ": " + denied + "\n");
  ASSERT_EQ(::chmod(box.save_root.c_str(), 0700), 0);
}

// A save on a disk mounted read-only cannot be written even by root.
TEST(StatusE2E, ReadOnlyDiskIsNotWritableForRootEither) {
  testing::ScopedTmpfs disk("4m");
  if (!disk.mounted()) GTEST_SKIP() << "Needs root, to mount a disk.";
  Sandbox box;
  // From here on the save lies on the disk, so the paths are built from disk.path();
  // box.game_folder and its siblings were set for the save inside the sandbox.
  box.env["KESTRUNE_USER_DATA"] = disk.path() + "/save";
  const std::string game = disk.path() + "/save/kestrune";
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  // Must come before the remount: a file system cannot be made read-only while a process holds a
  // file on it open for writing, and a running service could do so.
  stopServiceIn(game + "/multiplayer");
  ASSERT_TRUE(disk.setReadOnly(true));
  const Result r = box.run({"--status"});
  // Root passes the permission bits but not a read-only mount, so the reason differs from the
  // "Permission denied" of the tests above.
  const std::string closed = " (not writable: Read-only file system)";
  EXPECT_EQ(fact(r.out, "save root"), disk.path() + "/save" + closed);
  EXPECT_EQ(fact(r.out, "game folder"), game + closed);
  EXPECT_EQ(fact(r.out, "multiplayer folder"), game + "/multiplayer" + closed);
  // The first launch had nothing to back up before local profiles: that
  // backup is still to be taken, there.
  EXPECT_EQ(fact(r.out, "pre-migration backup"), "not done");
  EXPECT_EQ(fact(r.out, "backups folder"), game + "/beta-backups" + closed);
  ASSERT_TRUE(disk.setReadOnly(false));
}

}  // namespace
}  // namespace kestrune::e2e
