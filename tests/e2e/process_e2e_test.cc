// The launcher's process as a careless parent, a signal or another user may
// leave it: closed or unread standard streams, SIGINT, SIGTERM and SIGHUP in
// the middle of a launch, save paths that do not print, another user's
// listener on the port, and a save whose service runs on another port.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "e2e/harness.h"
#include "service/health.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One bound for waits on what another process does: a start line in a log, a name from inotify, a
// health answer. The database test triples it, because the file it waits for shows up only once
// the launcher has got as far as rewriting a 32 MiB store.
constexpr auto kPatience = std::chrono::seconds(20);

// The folder is a parameter because the launcher prints it escaped: the control-character test
// passes the form shown to the player, which differs from the path on disk.
std::string readyLine(const Sandbox& box, const std::string& game_folder) {
  return "Kestrune Beta local profiles ready: ws://127.0.0.1:" +
         std::to_string(box.port) + ". Saves: " + game_folder + "\n";
}

// Tests compare this with the whole of standard error, so a second line, such as the start line of
// an alert, fails them.
std::string interrupted(const std::string& signal) {
  return "Kestrune Beta: The launch was interrupted by " + signal + ".\n";
}

// Its presence after a launch stands for a service that was started and kept; after a failed or
// interrupted launch it must be absent. Tests also read its "pid" and "port".
std::string recordOf(const Sandbox& box) {
  return box.multiplayer + "/service-process.json";
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Goes by the ".tmp" ending alone. An empty result after an interrupted launch means that no
// half-written file was left beside the real one.
std::vector<std::string> auxiliaryFiles(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : listFolder(folder)) {
    if (name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// A missing lock file counts as not free, since the open has no O_CREAT. A flock belongs to the
// open file, not to the process, so this fresh open also conflicts with a lock kept alive by a
// descriptor that a child inherited. Closing the descriptor gives up the lock taken here, so the
// probe does not block a later launch.
bool lockIsFree(const Sandbox& box) {
  const std::string lock = box.multiplayer + "/launcher.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// A copy of the stand-in engine as the only "zenity" on the launcher's PATH:
// an alert shows up as its start line on the launcher's error stream.
std::map<std::string, std::optional<std::string>> withDialog(
    const Sandbox& box) {
  const std::string bin = box.root + "/bin";
  fs::create_directories(bin);
  fs::copy_file(KESTRUNE_STUB_ENGINE_BINARY, bin + "/zenity",
                fs::copy_options::overwrite_existing);
  fs::permissions(bin + "/zenity", fs::perms(0755));
  // PATH is replaced, not extended, so a real dialog program of the machine cannot be found.
  // Callers add their own variables to this map.
  return {{"PATH", bin}, {"DISPLAY", ":99"}};
}

// Waits until inotify on `watch` reports a name that begins with `prefix`.
bool awaitName(int watch, const std::string& prefix,
               std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a stream of events with other names cannot prolong the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Events are read in place through a cast pointer, which needs the alignment of inotify_event.
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{watch, POLLIN, 0};
    // Both a timeout (0) and an interrupted poll (-1) go back to the top, where the time left
    // decides whether to go on.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    // A failed read gives -1, so the loop body is skipped and the wait goes on.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // An event about the watched folder itself has no name and a len of 0. Building a string
      // stops at the first NUL and so drops the padding after the name.
      if (event->len > 0 && std::string(event->name).starts_with(prefix)) {
        return true;
      }
      // Events vary in size, and len includes the NUL padding. "launcher.lock" takes 13 bytes and
      // a NUL, padded to 16; with the 16-byte header the next event begins 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// A new descriptor takes the lowest free number. If 1 is closed when the launcher starts, the
// first file it opens could become standard output and receive the ready line; if 0 is closed, a
// file of the save could become the service's standard input. The test looks for both effects in
// the save tree and in the descriptors that the service reports.
TEST(ProcessE2E, ClosedStandardDescriptorsTakeNoFileOfTheSave) {
  const std::vector<int> closings[] = {{1}, {0}, {0, 1, 2}};
  for (const std::vector<int>& closed : closings) {
    const std::string what = "closed " + ::testing::PrintToString(closed);
    Sandbox box;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const pid_t pid = box.start({"--no-ui"}, {{"KESTRUNE_STUB_LIST_FDS", "1"}},
                                null, null, {}, closed);
    ::close(null);
    EXPECT_EQ(awaitExit(pid, std::chrono::seconds(60)), 0) << what;

    // The launcher writes nothing into its lock file, so a single byte here would be output gone
    // astray.
    EXPECT_EQ(fs::file_size(box.multiplayer + "/launcher.lock"), 0u) << what;
    for (const auto& entry : fs::recursive_directory_iterator(box.save_root)) {
      if (!entry.is_regular_file()) continue;
      // The launcher's log tells the ready line on a line of its own; it is
      // opened only once the line has been printed.
      if (entry.path().filename() == "launcher.log") continue;
      EXPECT_EQ(readFile(entry.path()).find("local profiles ready"),
                std::string::npos)
          << what << ": the ready line went into " << entry.path();
    }
    // The service reads /dev/null, not a file of the launcher that holds
    // the lock for as long as the service runs.
    const auto service = stubStarts(box.multiplayer + "/service.log");
    // An assertion, because the next line indexes the first entry.
    ASSERT_EQ(service.size(), 1u) << what;
    EXPECT_EQ(service[0]["descriptors"].value("0", ""), "/dev/null") << what;
    EXPECT_TRUE(exists(recordOf(box))) << what;
    // The service still runs at this point, so a free lock also shows that it did not inherit the
    // launcher's lock descriptor.
    EXPECT_TRUE(lockIsFree(box)) << what;
    const std::string client_log = box.multiplayer + "/client.log";
    // The client's start line may come after the launcher has ended, so it is polled for.
    EXPECT_TRUE(
        waitFor([&] { return !stubStarts(client_log).empty(); }, kPatience))
        << what;
  }
}

TEST(ProcessE2E, OutputPipeNobodyReadsStillStartsTheClients) {
  Sandbox box;
  int out[2];
  int err[2];
  // Stands in for standard output in collect(): the read end of the real pipe must be closed
  // before the start, and with its write end closed this pipe reads as ended at once.
  int none[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(none, O_CLOEXEC), 0);
  ::close(out[0]);  // the ready line will find no reader
  const pid_t pid = box.start({"--no-ui"}, {}, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(none[1]);
  const Result r = collect(pid, none[0], err[0], std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(exists(recordOf(box)));
  const std::string client_log = box.multiplayer + "/client.log";
  EXPECT_TRUE(
      waitFor([&] { return !stubStarts(client_log).empty(); }, kPatience));

  // The launcher ignores SIGPIPE; the service it started does not.
  const int service = Json::parse(readFile(recordOf(box))).value("pid", 0);
  const std::string status =
      readFile("/proc/" + std::to_string(service) + "/status");
  const auto at = status.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << status;
  // "SigIgn:" is 7 characters long; what follows up to the line's end is a tab, which stoull
  // skips, and a hexadecimal mask.
  const unsigned long long ignored = std::stoull(
      status.substr(at + 7, status.find('\n', at) - at - 7), nullptr, 16);
  // Signal n has bit n - 1 in the mask. SIGPIPE is 13 on Linux, so the bit is 12, or 0x1000.
  EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, 0u) << status.substr(at, 30);
}

TEST(ProcessE2E, SignalDuringTheReadinessWaitStopsTheNewService) {
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    Sandbox box;
    // No --no-ui, and a dialog at hand: an alert would show.
    auto extra = withDialog(box);
    // Longer than the 30 seconds allowed for the end of the launch, so the service cannot become
    // ready first and only the signal can end the wait in time.
    extra["KESTRUNE_STUB_LISTEN_DELAY_MS"] = "60000";
    const Launch launch = box.launch({}, extra);
    const std::string log = box.multiplayer + "/service.log";
    // The service's start line shows that it exists, so the signal arrives when there is a new
    // process to stop.
    ASSERT_TRUE(waitFor([&] { return !stubStarts(log).empty(); }, kPatience));
    const int service = stubStarts(log)[0].value("pid", 0);
    // A start line without a pid gives 0; going on would check a process that is not the service.
    ASSERT_GT(service, 1);
    ASSERT_EQ(::kill(launch.pid, signal), 0);

    const Result r = finish(launch, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, interrupted(name)) << "one line and no alert";
    EXPECT_TRUE(
        waitFor([&] { return processGone(service); }, std::chrono::seconds(10)))
        << "the service this launch started still runs";
    EXPECT_FALSE(exists(recordOf(box)));
    EXPECT_EQ(auxiliaryFiles(box.multiplayer), std::vector<std::string>{});
    EXPECT_TRUE(lockIsFree(box));

    // The delay is not passed this time. The launch succeeds only if the interrupted one left
    // neither the lock held nor the port taken.
    const Result again = box.run({"--no-ui", "--service-only"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, readyLine(box, box.game_folder));
    // The log is kept between launches: one start from the interrupted launch and one from this
    // launch.
    EXPECT_EQ(stubStarts(log).size(), 2u);
    EXPECT_TRUE(exists(recordOf(box)));
  }
}

TEST(ProcessE2E, SignalEndsTheWaitForTheLock) {
  Sandbox box;
  fs::create_directories(box.multiplayer);
  const std::string lock = box.multiplayer + "/launcher.lock";
  // The test holds the lock itself, through a descriptor that stays open until the last check, so
  // the launcher cannot get past it.
  const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added after the test's own open of the lock file, so the event awaited below can come only
  // from the launcher.
  ASSERT_GE(::inotify_add_watch(watch, box.multiplayer.c_str(), IN_OPEN), 0);

  const Launch launch = box.launch({"--no-ui"});
  // Once the launcher has opened the lock file it waits for the lock.
  ASSERT_TRUE(awaitName(watch, "launcher.lock", kPatience));
  ::close(watch);
  ASSERT_EQ(::kill(launch.pid, SIGTERM), 0);
  const Result r = finish(launch, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, interrupted("SIGTERM"));
  // Nothing but the lock file may appear in the folder before the launcher holds the lock.
  EXPECT_EQ(listFolder(box.multiplayer),
            std::vector<std::string>{"launcher.lock"});
  ::close(holder);
}

// A database of about `bytes` that the cleanup rewrites: every real account
// comes with a synthetic one.
std::string largeBetaDatabase(size_t bytes) {
  const std::string bio(200, 'x');
  std::string text = R"({"version": 1, "accounts": {)";
  // The size is checked before each pair, so the text ends at most one pair and the closing braces
  // beyond `bytes`. Round 0 adds "a0", which the cleanup must keep, and "s0", marked is_test,
  // which it must drop. A pair takes about 280 bytes, so 32 MiB holds more than a hundred thousand
  // of them.
  for (size_t i = 0; text.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) text += ", ";
    text += "\"a" + n + R"(": {"profile": {"credits": 100, "bio": ")" + bio +
            R"("}}, "s)" + n + R"(": {"is_test": true})";
  }
  return text + "}}";
}

TEST(ProcessE2E, SignalDuringTheDatabaseRewriteLeavesItWhole) {
  Sandbox box;
  const std::string store = box.multiplayer + "/service.json";
  // The size makes the rewrite last long enough for the signal to arrive while it is under way.
  const std::string original = largeBetaDatabase(size_t{32} << 20);
  writeFile(store, original);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The store is already written when the watch begins. Its own name would not match in any case,
  // as the awaited prefix starts with a dot.
  ASSERT_GE(::inotify_add_watch(watch, box.multiplayer.c_str(), IN_CREATE), 0);

  const Launch launch = box.launch({"--no-ui", "--service-only"});
  // The rewrite has begun once its auxiliary file appears beside the store.
  const bool rewriting = awaitName(watch, ".service.json.", kPatience * 3);
  ::close(watch);
  ASSERT_TRUE(rewriting);
  ASSERT_EQ(::kill(launch.pid, SIGTERM), 0);
  const Result r = finish(launch, std::chrono::seconds(120));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, interrupted("SIGTERM"));

  const std::string after = readFile(store);
  // With exceptions turned off, broken text gives a discarded value, which the next line reports
  // as a failure of the test.
  const Json database = Json::parse(after, nullptr, false);
  ASSERT_FALSE(database.is_discarded()) << "a torn database";
  // The signal may land before or after the new file takes the old one's place, so both whole
  // states pass. "s0" is in the original and not in a finished rewrite. Comparing inside
  // EXPECT_TRUE keeps 32 MiB of text out of a failure message.
  EXPECT_TRUE(after == original || !database["accounts"].contains("s0"))
      << "neither the old file nor the rewritten one";
  EXPECT_EQ(auxiliaryFiles(box.multiplayer), std::vector<std::string>{});
  EXPECT_FALSE(exists(recordOf(box)));
  EXPECT_TRUE(stubStarts(box.multiplayer + "/service.log").empty());
  EXPECT_TRUE(lockIsFree(box));

  // Whichever state was left, the next launch must finish the cleanup: "a0" stays, "s0" goes, and
  // the migration's marker is written.
  const Result again = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, readyLine(box, box.game_folder));
  const Json cleaned = Json::parse(readFile(store));
  EXPECT_TRUE(cleaned["accounts"].contains("a0"));
  EXPECT_FALSE(cleaned["accounts"].contains("s0"));
  EXPECT_TRUE(exists(box.multiplayer + "/beta-v2-migration.json"));
}

TEST(ProcessE2E, SaveRootThatIsNotUtf8StopsBeforeAnythingIsCreated) {
  Sandbox box;
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string shown;
  };
  // The literal "\xff" is kept apart from "e" because a hexadecimal escape takes in every hex
  // digit that follows it. The raw byte is reported as the four characters \xff. In the second
  // case std::nullopt removes KESTRUNE_USER_DATA, so the path comes from XDG_DATA_HOME; there 0xc3
  // opens a two-byte sequence that "/" cannot complete.
  const Case cases[] = {
      {{{"KESTRUNE_USER_DATA", box.root + "/sav\xff" + "e"}},
       box.root + "/sav\\xffe"},
      {{{"KESTRUNE_USER_DATA", std::nullopt},
        {"XDG_DATA_HOME", box.root + "/d\xc3"}},
       box.root + "/d\\xc3/godot/app_userdata/KESTRUNE"},
  };
  // Taken once for both cases, so a folder created by the first would also show up in the second.
  const auto before = listFolder(box.root);
  for (const Case& c : cases) {
    const Result r = box.run({"--no-ui"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Kestrune Beta: The save folder " + c.shown +
                         " has a name that is not valid UTF-8. Nothing was "
                         "created.\n");
    EXPECT_EQ(listFolder(box.root), before) << c.shown;
  }
}

TEST(ProcessE2E, ControlCharactersInTheSavePathAreShownEscaped) {
  // Each pair holds the name as it is on disk and as it must be printed. The escape in "\x1b[2J"
  // ends at "[", which is not a hex digit.
  const std::pair<const char*, const char*> names[] = {
      {"new\nline", "new\\nline"},
      {"tab\there", "tab\\there"},
      {"esc\x1b[2J", "esc\\x1b[2J"},
  };
  for (const auto& [name, shown] : names) {
    SCOPED_TRACE(shown);
    Sandbox box;
    const std::string root = box.root + "/" + name;
    const std::string game = box.root + "/" + shown + "/kestrune";
    Result r =
        box.run({"--no-ui", "--service-only"}, {{"KESTRUNE_USER_DATA", root}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readyLine(box, game));
    // A service still running here would be reused by the next launch, which would then not fail
    // as intended.
    stopServiceIn(root + "/kestrune/multiplayer");

    // A failure that names the path, shown in the alert too.
    auto extra = withDialog(box);
    extra["KESTRUNE_USER_DATA"] = root;
    extra["KESTRUNE_STUB_EXIT"] = "1";
    r = box.run({}, extra);
    EXPECT_EQ(r.status, 1);
    const std::string line =
        "Kestrune Beta: The local profile service did not start. Read " + game +
        "/multiplayer/service.log.";
    const std::vector<std::string> err = lines(r.err);
    // A raw newline from the path would split the report and raise this count. It must hold before
    // err[1] is read.
    ASSERT_EQ(err.size(), 2u) << "the report, then the dialog's start line";
    EXPECT_EQ(err[0], line);
    // The whole argument list is compared: the alert gets the same escaped text as the terminal,
    // as one argument.
    EXPECT_EQ(
        Json::parse(err[1], nullptr, false).value("args", Json()),
        Json({"--error", "--no-markup", "--title=Kestrune Beta could not start",
              "--text=" + line}));
  }
}

// The stand-in engine as a local profile service run by another user on
// `port`, answering with `store`: what a shared machine may have there.
class PeerOfAnotherUser {
 public:
  // Copies the program to a folder the other user can enter, forks, gives up root in the child and
  // runs the copy there. A failure does not throw: it leaves answering() false, which callers must
  // check. The arguments are built before the fork, leaving the child only system calls to make.
  PeerOfAnotherUser(const passwd& user, const std::string& store, int port) {
    std::string folder =
        (fs::temp_directory_path() / "kestrune-peer-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    // mkdtemp creates the folder with mode 0700, which would keep the other user from running the
    // program inside it.
    fs::permissions(folder_, fs::perms(0755));
    const std::string program = folder_ + "/engine";
    fs::copy_file(KESTRUNE_STUB_ENGINE_BINARY, program);
    fs::permissions(program, fs::perms(0755));

    std::vector<std::string> args = {program,  "--script",          "x",
                                     "--",     "--store",           store,
                                     "--port", std::to_string(port)};
    // These pointers lead into the strings of `args`, which must stay unchanged until execve.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    const uid_t uid = user.pw_uid;
    const gid_t gid = user.pw_gid;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. If a step fails the child ends, so the peer never runs as root.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
          ::setuid(uid) != 0) {
        ::_exit(126);
      }
      ::execve(program.c_str(), argv.data(), envp);
      ::_exit(127);
    }
    struct stat st {};
    // An answer on the port alone could come from some other process, so the owner of /proc/<pid>
    // is checked too. The pid cannot pass to another process meanwhile, because the child is not
    // reaped before the destructor runs.
    answering_ = pid_ > 0 &&
                 waitFor([&] { return health(port).has_value(); }, kPatience) &&
                 ::stat(("/proc/" + std::to_string(pid_)).c_str(), &st) == 0 &&
                 st.st_uid == uid;
  }
  // The child is reaped before the folder is removed, so the program has ended when its file goes.
  // After a failed mkdtemp or fork the matching step is skipped.
  ~PeerOfAnotherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  // A copy would signal the same pid and remove the same folder a second time.
  PeerOfAnotherUser(const PeerOfAnotherUser&) = delete;
  PeerOfAnotherUser& operator=(const PeerOfAnotherUser&) = delete;

  // Runs as that user and answers health probes.
  bool answering() const { return answering_; }

 private:
  // Empty until mkdtemp succeeds, which tells the destructor whether there is a folder to remove.
  std::string folder_;
  // Must be tested for being above 0 before a kill: as root, kill(-1) would signal nearly every
  // process on the machine.
  pid_t pid_ = -1;
  bool answering_ = false;
};

// In both parts the peer names this save's own store in its replies, so the store path cannot tell
// it from the real service; the user it runs as can.
TEST(ProcessE2E, AnotherUsersListenerIsNeverThisSavesService) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a peer as the user nobody";
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
  // getpwnam returns storage that a later call may overwrite. The copy keeps the two ids, the only
  // fields the peer uses.
  const passwd user = *nobody;
  {
    SCOPED_TRACE("an answer before the launch: the reuse decision");
    Sandbox box;
    writeFile(box.multiplayer + "/local-access.json",
              R"({"version":1,"token":")" + std::string(43, 'A') + R"(="})");
    const PeerOfAnotherUser peer(user, box.multiplayer + "/service.json",
                                 box.port);
    ASSERT_TRUE(peer.answering());
    const Result r = box.run({"--no-ui"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Kestrune Beta: Port " + std::to_string(box.port) +
                         " belongs to another service or save. Use --port "
                         "with a free port.\n");
    // The launch must stop before a client is started against the foreign service.
    EXPECT_FALSE(exists(box.multiplayer + "/client.log"));
  }
  {
    SCOPED_TRACE("an answer while the launch's own service comes up");
    Sandbox box;
    // The launch's service takes the port only after a while; the peer
    // takes it first, so the launch's service cannot, and ends.
    const Launch launch =
        box.launch({"--no-ui"}, {{"KESTRUNE_STUB_LISTEN_DELAY_MS", "4000"}});
    const std::string log = box.multiplayer + "/service.log";
    // The launch's own service has to exist before the peer starts; otherwise this would test the
    // reuse decision again. The peer then has to be listening before the 4 seconds are over.
    ASSERT_TRUE(waitFor([&] { return !stubStarts(log).empty(); }, kPatience));
    const PeerOfAnotherUser peer(user, box.multiplayer + "/service.json",
                                 box.port);
    ASSERT_TRUE(peer.answering());
    const Result r = finish(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Kestrune Beta: The local profile service did not start. Read " +
                  box.multiplayer + "/service.log.\n");
    // The peer still answers health probes here, so a launcher that took the answer for its own
    // service's would have kept the record and started a client.
    EXPECT_FALSE(exists(recordOf(box)));
    EXPECT_FALSE(exists(box.multiplayer + "/client.log"));
  }
}

TEST(ProcessE2E, SaveWhoseServiceRunsOnAnotherPortIsRefused) {
  Sandbox box;
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  // Kept to show that a refused launch leaves the record unchanged, byte for byte.
  const std::string record = readFile(recordOf(box));
  const std::string log = box.multiplayer + "/service.log";
  const std::string port = std::to_string(box.port);
  const testing::ReservedPort other_port;
  const int other = other_port.number();
  const std::string message =
      "Kestrune Beta: This save's local profile service is already running "
      "on port " +
      port + ". Use --port " + port + " to open Beta with it.\n";

  // The same port given in one of two ways, as an option or through the environment; both must
  // lead to the same refusal.
  struct Way {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  const Way ways[] = {
      {"--port", {"--no-ui", "--port", std::to_string(other)}, {}},
      {"KESTRUNE_LOCAL_PORT",
       {"--no-ui"},
       {{"KESTRUNE_LOCAL_PORT", std::to_string(other)}}},
  };
  for (const Way& way : ways) {
    const Result r = box.run(way.args, way.env);
    EXPECT_EQ(r.status, 1) << way.what;
    EXPECT_EQ(r.out, "") << way.what;
    EXPECT_EQ(r.err, message) << way.what;
    // Still the one start from the first launch: no second service was tried on the other port.
    EXPECT_EQ(stubStarts(log).size(), 1u) << way.what;
    EXPECT_EQ(readFile(recordOf(box)), record) << way.what;
    EXPECT_FALSE(health(other).has_value()) << way.what;
    EXPECT_FALSE(exists(box.multiplayer + "/client.log")) << way.what;
  }

  // With that service gone, the other port serves the save from now on.
  box.stopService();
  const Result r =
      box.run({"--no-ui", "--service-only", "--port", std::to_string(other)});
  EXPECT_EQ(r.status, 0) << r.err;
  // One start from the first launch and one from this one; the refused launches between them added
  // none.
  EXPECT_EQ(stubStarts(log).size(), 2u);
  EXPECT_EQ(Json::parse(readFile(recordOf(box))).value("port", 0), other);
}

}  // namespace
}  // namespace kestrune::e2e
