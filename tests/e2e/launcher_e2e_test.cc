// The launcher's own phases as a player meets them: the engine check, the
// save tree, the lock, the port and the failure report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "e2e/harness.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the launcher as a separate process in a throwaway Sandbox and compares its exit status, its
// output and what it leaves on disk with what a player should meet. A test prepares or damages the
// sandbox, calls box.run with arguments and environment overrides, and examines the Result.
// Together the tests pin the order of the phases: engine and game packs are checked before the
// save tree exists, the port after the lock is taken. A successful launch leaves a service
// running, so a test that moves the save root has to stop that service itself.
TEST(LaunchE2E, MissingEngineInEveryLayoutAndMode) {
  for (const auto layout : {Sandbox::Layout::kBundle, Sandbox::Layout::kFlat}) {
    Sandbox box(layout);
    fs::remove(box.engine);
    const Result r = box.run({"--no-ui"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Kestrune Beta: Godot runtime is missing: " + box.engine + "\n");
    EXPECT_FALSE(exists(box.save_root))
        << "nothing is created before the engine check";
  }
  // With --project the engine named in the message is GODOT_BIN, not the packaged one, which is
  // still in place in this sandbox.
  Sandbox box;
  const std::string godot = box.root + "/no-godot";
  Result r = box.run({"--no-ui", "--project", "proj"}, {{"GODOT_BIN", godot}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kestrune Beta: Godot runtime is missing: " + godot + "\n");
  // Where Godot is installed at the fallback path the launch would get past the engine check, so
  // this part runs only on machines without it.
  if (!exists("/usr/bin/godot")) {
    r = box.run({"--no-ui", "--project", "proj"});
    EXPECT_EQ(r.err,
              "Kestrune Beta: Godot runtime is missing: /usr/bin/godot\n");
  }
}

// A package without one of its packs stops before anything of the save is
// touched, on a first launch and on one that would reuse the service.
TEST(LaunchE2E, MissingGamePackStopsBeforeTheSave) {
  for (const char* pack : {"server.pck", "Kestrune_Beta.pck"}) {
    // A new sandbox for each pack, because the successful launch further down creates the save
    // root whose absence is checked first.
    Sandbox box;
    const std::string path = box.resources + "/" + pack;
    fs::remove(path);
    Result r = box.run({"--no-ui"});
    EXPECT_EQ(r.status, 1) << pack;
    EXPECT_EQ(r.out, "") << pack;
    EXPECT_EQ(r.err, "Kestrune Beta: Game pack is missing: " + path + "\n");
    EXPECT_FALSE(exists(box.save_root)) << pack;

    // With the service running, nothing in the save changes either.
    writeFile(path, "");
    // The empty file put back is enough for this launch, which must succeed: the comparison below
    // needs a save with its service running.
    ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0) << pack;
    const std::vector<std::string> before = listFolder(box.multiplayer);
    // The log is compared by content too, so a further start that wrote to the existing file would
    // be noticed.
    const std::string log = readFile(box.multiplayer + "/service.log");
    fs::remove(path);
    // Without --service-only this launch would go on to the clients, so the absence of client.log
    // shows that it stopped earlier.
    r = box.run({"--no-ui"});
    EXPECT_EQ(r.status, 1) << pack;
    EXPECT_EQ(r.err, "Kestrune Beta: Game pack is missing: " + path + "\n");
    EXPECT_EQ(listFolder(box.multiplayer), before) << pack;
    EXPECT_EQ(readFile(box.multiplayer + "/service.log"), log) << pack;
    EXPECT_FALSE(exists(box.multiplayer + "/client.log")) << pack;
  }
}

TEST(LaunchE2E, FlatLayoutFindsEngineBesideLauncher) {
  Sandbox box(Sandbox::Layout::kFlat);
  const Result r = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));
}

TEST(LaunchE2E, CreatesPrivateSaveTreeAndLockFile) {
  Sandbox box;
  const Result r = box.run({"--no-ui", "--service-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));
  EXPECT_EQ(r.err, "");
  // Each level is checked by itself, since a private parent would hide a child folder left open to
  // others.
  for (const std::string& folder :
       {box.save_root, box.game_folder, box.multiplayer}) {
    EXPECT_EQ(fileMode(folder), 0700u) << folder;
  }
  const std::string lock = box.multiplayer + "/launcher.lock";
  EXPECT_EQ(fileMode(lock), 0600u);
  // The lock is a flock on the open file and not something written into it, so the file stays
  // empty.
  EXPECT_EQ(fs::file_size(lock), 0u);
}

// Three launches cover the sources of the save root: KESTRUNE_USER_DATA, then the default under
// the home folder, then XDG_DATA_HOME. An override of std::nullopt takes the variable out of the
// environment.
TEST(LaunchE2E, SaveRootRelativeToWorkingDirectoryAndDefaultUnderHome) {
  Sandbox box;
  // The launcher runs in box.root; "./a/../rel" standardises to root/rel.
  Result r = box.run({"--no-ui", "--service-only"},
                     {{"KESTRUNE_USER_DATA", "./a/../rel"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The newline that ends the searched text makes the path match as a whole and not as the
  // beginning of a longer one.
  EXPECT_NE(r.out.find("Saves: " + box.root + "/rel/kestrune\n"),
            std::string::npos)
      << r.out;
  // This save lies outside box.multiplayer, and its service would still hold the sandbox's port
  // when the next launch wants it.
  stopServiceIn(box.root + "/rel/kestrune/multiplayer");

  r = box.run(
      {"--no-ui", "--service-only"},
      {{"KESTRUNE_USER_DATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected =
      box.root + "/home/.local/share/godot/app_userdata/KESTRUNE/kestrune";
  EXPECT_NE(r.out.find("Saves: " + expected + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(fileMode(expected + "/multiplayer"), 0700u);
  stopServiceIn(expected + "/multiplayer");

  r = box.run({"--no-ui", "--service-only"},
              {{"KESTRUNE_USER_DATA", std::nullopt},
               {"XDG_DATA_HOME", box.root + "/xdg"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // XDG_DATA_HOME replaces only the ".local/share" part of the default; the folders below it are
  // the same.
  const std::string xdg =
      box.root + "/xdg/godot/app_userdata/KESTRUNE/kestrune";
  EXPECT_NE(r.out.find("Saves: " + xdg + "\n"), std::string::npos) << r.out;
  stopServiceIn(xdg + "/multiplayer");
}

// The folder exists before the launch, with its mode set by chmod so that the umask has no say;
// the launcher must tighten what it finds, not just create new folders privately.
TEST(LaunchE2E, WideMultiplayerFolderIsMadePrivate) {
  Sandbox box;
  fs::create_directories(box.multiplayer);
  ::chmod(box.multiplayer.c_str(), 0755);
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  EXPECT_EQ(fileMode(box.multiplayer), 0700u);
}

TEST(LaunchE2E, SecondLauncherWaitsForTheLock) {
  Sandbox box;
  fs::create_directories(box.multiplayer);
  const std::string lock_path = box.multiplayer + "/launcher.lock";
  // A flock belongs to the open file description, which a child process would share. O_CLOEXEC
  // keeps the descriptor out of the launched program, so the close below really releases the lock.
  const int holder =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  const Launch second = box.launch({"--no-ui", "--service-only"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running; for a launcher that had
  // already ended it would return the pid.
  EXPECT_EQ(::waitpid(second.pid, &status, WNOHANG), 0)
      << "did not wait for the lock";

  ::close(holder);  // what a crashed first launcher leaves: no lock at all
  const Result r = finish(second, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));
  // Its log says how long it waited, and why.
  const std::string log = readFile(box.multiplayer + "/launcher.log");
  // The dot does not match a newline, so the whole match lies on one log line whatever the holder
  // is called.
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"(\] lock: done in \d+\.\d ms; waited: .* is working )"
                 R"(on this save; this launch waits for it to finish\.\n)")))
      << log;

  // The lock file stays and blocks nobody.
  EXPECT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
}

TEST(LaunchE2E, FailureReportIsOneLineAndStatusOne) {
  Sandbox box;
  Result r = box.run({"--no-ui", "--port", "80"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Kestrune Beta: Choose a local port from 1024 through 65535.\n");
  // Unlike a missing engine, a bad port is found after the save tree and the lock exist, so the
  // lock file is left behind.
  EXPECT_TRUE(exists(box.multiplayer + "/launcher.lock"));

  // A platform failure carries the platform's own description of the path.
  writeFile(box.root + "/plain-file", "x");
  // The save would lie below a regular file, so creating its folders fails with ENOTDIR. The
  // message names the path that is in the way, not the deeper folder that was asked for.
  r = box.run({"--no-ui"},
              {{"KESTRUNE_USER_DATA", box.root + "/plain-file/save"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kestrune Beta: Could not create the folder " + box.root +
                       "/plain-file: Not a directory\n");
}

// A stand-in for zenity or kdialog that records its arguments, one per line,
// and whether the launcher lock was free while it was shown. It goes into
// the sandbox's own PATH folder, with the one program it calls (flock, and
// the true that flock runs), so a dialog installed on the machine is never
// the one that answers.
void installFakeDialog(const Sandbox& box, const std::string& name,
                       const std::string& record) {
  // The first redirection replaces the record and the second appends to it. flock -n gives up at
  // once when the lock is taken, so a launcher still holding it costs the record its last line
  // instead of blocking the script. The paths stand in single quotes and must not contain one.
  const std::string script =
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
      record +
      "'\n"
      "if flock -n '" +
      box.multiplayer +
      "/launcher.lock' true; then\n"
      "  echo lock-free >> '" +
      record + "'\nfi\n";
  const std::string path = box.bin + "/" + name;
  writeFile(path, script);
  fs::permissions(path, fs::perms(0755));
  for (const char* program : {"flock", "true"}) {
    if (!exists(box.bin + "/" + program)) box.provide(program);
  }
}

// The same port failure is provoked four times while one condition changes: a display and no
// terminal, then --no-ui, then no display, then a terminal as standard error. Only the first may
// leave a record.
TEST(LaunchE2E, AlertShownOnlyWithoutTerminalOrNoUi) {
  Sandbox box;
  const std::string record = box.root + "/alert.txt";
  installFakeDialog(box, "zenity", record);
  const std::map<std::string, std::optional<std::string>> display = {
      {"DISPLAY", ":99"}};
  const std::string line =
      "Kestrune Beta: Choose a local port from 1024 through 65535.";

  Result r = box.run({"--port", "1"}, display);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, line + "\n");
  ASSERT_TRUE(exists(record));
  // The final "lock-free" shows that the launcher let go of the lock before the alert, so a dialog
  // left open does not hold up another launch.
  EXPECT_EQ(readFile(record),
            "--error\n--no-markup\n--title=Kestrune Beta could not start\n"
            "--text=" +
                line + "\nlock-free\n");
  // The later checks look for the absence of this file, so the record of the first alert has to
  // go.
  fs::remove(record);

  r = box.run({"--port", "1", "--no-ui"}, display);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(record)) << "--no-ui shows no alert";

  auto no_display = display;
  no_display["DISPLAY"] = std::nullopt;
  r = box.run({"--port", "1"}, no_display);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(record)) << "no display, no alert";

  // Standard error on a terminal: the line alone.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after grantpt and unlockpt have prepared it.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Standard output is a pipe and only standard error is the terminal, so it is the latter that
  // decides about the alert. The parent then closes its own copies of both, which would otherwise
  // keep the reads from seeing an end.
  const pid_t pid = box.start({"--port", "1"}, display, out[1], tty);
  ::close(out[1]);
  ::close(tty);
  r = collect(pid, out[0], master, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1);
  // The line is searched for and not compared, because the terminal turns the newline into a
  // carriage return and a newline.
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_FALSE(exists(record)) << "a terminal gets no alert";
}

// Only kdialog is put into the sandbox's PATH folder, which is what makes zenity absent, and the
// display is announced by WAYLAND_DISPLAY instead of DISPLAY. The expected record differs from
// zenity's because the title and the message are arguments of their own here.
TEST(LaunchE2E, KdialogServesWhenZenityIsAbsent) {
  Sandbox box;
  const std::string record = box.root + "/alert.txt";
  installFakeDialog(box, "kdialog", record);
  const Result r = box.run({"--port", "1"}, {{"WAYLAND_DISPLAY", "wayland-0"}});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(exists(record));
  EXPECT_EQ(readFile(record),
            "--title\nKestrune Beta could not start\n--error\n"
            "Kestrune Beta: Choose a local port from 1024 through "
            "65535.\nlock-free\n");
}

}  // namespace
}  // namespace kestrune::e2e
