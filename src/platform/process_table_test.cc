/*
 * Checks the parsers against hand-made text and the process queries against live processes. The
 * live tests spawn or fork children, or take a real lock, and compare what the queries report with
 * pids the test already knows. Child and Descriptor clean up in their destructors, because a
 * failed ASSERT returns from the test at once. These tests use Linux calls such as prctl and
 * pipe2, and one needs the binary that KESTRUNE_STUB_ENGINE_BINARY names.
 */
#include "platform/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/scratch_folder.h"

namespace kestrune::platform {
namespace {

using namespace std::string_literals;

// The store test that takes `store` alone, as text.
StoreTest exactly(const std::string& store) {
  // The capture is a copy, so the test returned stays usable when `store` was a temporary, as in
  // exactly(store + "x").
  return [store](const std::string& path) { return path == store; };
}

TEST(ProcessTableTest, CommandLineSplitsAtEachNul) {
  // The s suffix keeps the literal's full length; taken as a plain C string it would end at the
  // first NUL.
  EXPECT_EQ(
      commandLineArguments("engine\0--\0--store\0/a b/s.json\0"s),
      (std::vector<std::string>{"engine", "--", "--store", "/a b/s.json"}));
  // Two NULs in a row hold an empty argument between them, which must keep its place, while the
  // closing NUL adds none.
  EXPECT_EQ(commandLineArguments("a\0\0b\0"s),
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(commandLineArguments("").empty());
}

// Lays out a buffer as processArguments reads it: the count in this machine's byte order, then
// `rest` untouched. The count is not compared with `rest`, so a test can promise more arguments
// than follow.
std::string procArgs(int count, const std::string& rest) {
  std::string buffer(sizeof count, '\0');
  std::memcpy(buffer.data(), &count, sizeof count);
  return buffer + rest;
}

TEST(ProcessTableTest, ProcessArgumentsSkipThePathAndStopBeforeTheEnvironment) {
  // Of the four NULs after the path, one ends it and three are padding. The count of 3 is what
  // keeps "HOME=/h" out of the result.
  const std::string padded =
      procArgs(3, "/x/Engine\0\0\0\0engine\0--\0--store\0HOME=/h\0"s);
  EXPECT_EQ(processArguments(padded),
            (std::vector<std::string>{"engine", "--", "--store"}));
  // Cut short anywhere: nothing rather than a guess.
  for (const std::string& cut :
       {std::string("\x01\0", 2), procArgs(2, "/x/Engine"),
        procArgs(2, "/x/Engine\0\0"s), procArgs(2, "/x/Engine\0engine\0--"s)}) {
    // The cuts fall inside the count, in the path, after the padding and in the last argument. In
    // the last case "engine" is complete but is dropped along with the unfinished "--".
    EXPECT_TRUE(processArguments(cut).empty()) << ::testing::PrintToString(cut);
  }
}

TEST(ProcessTableTest, StoreServerNeedsTheExactStoreAfterTheSeparator) {
  const std::string store = "/save/kestrune/multiplayer/service.json";
  // One command line and the result expected of it; `what` names the row when a check fails.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool serves;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"the service's own command line",
       {"engine", "--headless", "--main-pack", "/p/server.pck", "--script",
        "res://s.gd", "--", "--store", store, "--seed", "/s", "--port",
        "42420"},
       true,
       42420},
      {"no port", {"engine", "--", "--store", store}, true, std::nullopt},
      {"a port that is no number",
       {"engine", "--", "--store", store, "--port", "42420x"},
       true,
       std::nullopt},
      {"a port out of range",
       {"engine", "--", "--store", store, "--port", "70000"},
       true,
       std::nullopt},
      {"the store before the separator",
       {"engine", "--store", store, "--", "--port", "1"},
       false,
       std::nullopt},
      {"no separator", {"engine", "--store", store}, false, std::nullopt},
      {"the program named --", {"--", "--store", store}, false, std::nullopt},
      {"another store",
       {"engine", "--", "--store", store + ".bak"},
       false,
       std::nullopt},
      {"a prefix of the store",
       {"engine", "--", "--store", "/save/kestrune"},
       false,
       std::nullopt},
      {"the first --store counts",
       {"engine", "--", "--store", "/other", "--store", store},
       false,
       std::nullopt},
      {"--store without a value",
       {"engine", "--", "--store"},
       false,
       std::nullopt},
      {"nothing at all", {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto server = storeServerOf(7, c.args, exactly(store));
    ASSERT_EQ(server.has_value(), c.serves) << c.what;
    // The ASSERT above has matched the result with `serves`, so only rows meant to find no server
    // are skipped here.
    if (!server) continue;
    EXPECT_EQ(server->pid, 7) << c.what;
    EXPECT_EQ(server->port, c.port) << c.what;
    EXPECT_EQ(server->store, store) << c.what;
  }
  // The caller's test decides which path is the store, and is asked only
  // about the path after the first "--store".
  std::vector<std::string> asked;
  // The lambda accepts any path, so the choice of "/b" is storeServerOf's own: "/a" stands before
  // the separator and "/c" follows a later "--store".
  const auto server = storeServerOf(
      7, {"engine", "--store", "/a", "--", "--store", "/b", "--store", "/c"},
      [&](const std::string& path) {
        asked.push_back(path);
        return true;
      });
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->store, "/b");
  EXPECT_EQ(asked, std::vector<std::string>{"/b"});
}

TEST(ProcessTableTest, SocketInodeOnlyFromASocketLink) {
  EXPECT_EQ(socketInode("socket:[123456]"), 123456u);
  for (const char* link :
       {"socket:[]", "socket:[12", "socket:[1x]", "pipe:[123]", "/dev/null",
        "socket:[-1]", "anon_inode:[eventpoll]"}) {
    EXPECT_EQ(socketInode(link), std::nullopt) << link;
  }
}

TEST(ProcessTableTest, FlockHolderIsTheGrantedFlockOnThatFile) {
  // For fd:01:4242 each of the first four lines fails in one way: a POSIX lock, another minor
  // number, an inode that merely starts with the same digits, and a waiting request. That leaves
  // pid 500.
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 100 fd:01:4242 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 200 fd:02:4242 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 300 fd:01:42420 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 400 fd:01:4242 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 500 fd:01:4242 0 EOF\n";
  EXPECT_EQ(flockHolderIn(locks, 0xfd, 1, 4242), 500);
  EXPECT_EQ(flockHolderIn(locks, 0xfd, 2, 4242), 200);
  EXPECT_EQ(flockHolderIn(locks, 0xfd, 3, 4242), std::nullopt);
  // A holder in a namespace the reader cannot see shows no usable pid.
  EXPECT_EQ(
      flockHolderIn("1: FLOCK ADVISORY WRITE -1 08:01:9 0 EOF\n", 8, 1, 9),
      std::nullopt);
  // This line also lacks its newline, so it exercises the end of the text as well as the pid of 0.
  EXPECT_EQ(flockHolderIn("1: FLOCK ADVISORY WRITE 0 08:01:9 0 EOF", 8, 1, 9),
            std::nullopt);
  // "08:01" has a single colon and so no inode, which makes the line unusable although its pid is
  // fine.
  EXPECT_EQ(flockHolderIn("1: FLOCK ADVISORY WRITE 9 08:01", 8, 1, 9),
            std::nullopt);
  EXPECT_EQ(flockHolderIn("", 8, 1, 9), std::nullopt);
}

// A child of this test, ended and reaped when this goes.
class Child {
 public:
  // Takes over a child that is already started. Copying is ruled out because two owners would kill
  // and reap the same pid.
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    // A failed fork or spawn leaves -1 here, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught and ends a stopped child too, so the wait below comes to an end.
    // Until the child is reaped its pid stays taken, so the kill cannot hit a stranger.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The stand-in engine as a client that stays: its command line is the test's
// to choose.
pid_t startStayingProcess(std::vector<std::string> args) {
  // The program becomes argument 0, so the caller's "--" lands at index 1, the first place
  // storeServerOf looks for it.
  args.insert(args.begin(), KESTRUNE_STUB_ENGINE_BINARY);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // These pointers lead into the strings of `args`, which must not change or move before
  // posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string stay = "KESTRUNE_STUB_STAY=1";
  // The child gets this one variable as its whole environment and inherits none of the test's.
  char* envp[] = {stay.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is standard output, so what the child prints there stays out of the test's own
  // output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error instead of setting errno. The -1 is a value that Child leaves
  // alone.
  return rc == 0 ? pid : -1;
}

// An unreadable process table counts as not serving. An empty `port` matches only a server
// reported without a port.
bool serves(const std::string& store, pid_t pid, std::optional<int> port) {
  const auto servers = processesServing(exactly(store));
  if (!servers) return false;
  return std::any_of(servers->begin(), servers->end(), [&](const auto& s) {
    return s.pid == pid && s.port == port;
  });
}

TEST(ProcessTableTest, FindsALiveProcessServingTheStore) {
  testing::ScratchFolder folder;
  const std::string store = folder.path("service.json");
  const Child child(
      startStayingProcess({"--", "--store", store, "--port", "42421"}));
  ASSERT_GT(child.pid(), 0);
  // posix_spawn may return while the child is still inside execve, before
  // its new command line is readable: give the exec a bounded moment.
  for (int i = 0; i < 500 && processServes(child.pid(), exactly(store)) != true;
       ++i) {
    ::usleep(10'000);
  }
  // The wait above gives up after 500 rounds of 10 ms, about five seconds, so a child that never
  // shows its command line fails here instead of hanging the test.
  EXPECT_TRUE(serves(store, child.pid(), 42421));
  EXPECT_EQ(processServes(child.pid(), exactly(store)), true);
  const auto others = processesServing(exactly(store + "x"));
  // A list must be present and empty: the table could be read, but one extra character in the path
  // matches nothing.
  ASSERT_TRUE(others.has_value());
  EXPECT_TRUE(others->empty());
  EXPECT_EQ(processServes(child.pid(), exactly(store + "x")), false);
  EXPECT_EQ(processServes(::getpid(), exactly(store)), false);
  const pid_t ended = ::fork();
  // _exit keeps the child from running the test program's exit handlers or flushing its copied
  // output buffers.
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  // The child has been reaped, so its pid names no process, not even a zombie.
  EXPECT_EQ(processServes(ended, exactly(store)), false);
  // A stopped service is still there.
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  EXPECT_TRUE(serves(store, child.pid(), 42421));
  ::kill(child.pid(), SIGCONT);
}

// A descriptor closed however the test ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Clearing the number makes a second reset, or the destructor after it, do nothing. By then
    // the system may have given the same number to another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(ProcessTableTest, SocketHoldersAreTheProcessesWithItOpen) {
  const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int sock = socket.get();
  ASSERT_GE(sock, 0);
  // The port stays 0, so the kernel picks a free one and the test cannot clash with a service
  // already running.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  // For a socket, st_ino is the same number that Linux shows in the link text "socket:[N]".
  struct stat st {};
  ASSERT_EQ(::fstat(sock, &st), 0);
  // This process is never counted; a child that inherits the socket is.
  EXPECT_TRUE(socketHolders(st.st_ino).empty());
  // SOCK_CLOEXEC takes effect at exec only. This child never calls exec, so it keeps its copy of
  // the socket open.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // pause returns after a handled signal, hence the loop. The child stays until Child kills it.
    for (;;) ::pause();
  }
  const Child child(pid);
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(socketHolders(st.st_ino), std::vector<pid_t>{child.pid()});
}

TEST(ProcessTableTest, LockHolderIsTheProcessHoldingTheFlock) {
  testing::ScratchFolder folder;
  const std::string path = folder.path("launcher.lock");
  Descriptor held(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A second open makes a separate open file description. The flock belongs to the one behind
  // `held`, so `other` can ask about the file without being a holder.
  const Descriptor other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  ASSERT_GE(other.get(), 0);
  EXPECT_EQ(lockHolder(other.get()), std::nullopt);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_EQ(lockHolder(other.get()), ::getpid());
  // This closes the only descriptor of that description, which releases the lock without an
  // explicit LOCK_UN.
  held.reset();
  EXPECT_EQ(lockHolder(other.get()), std::nullopt);
}

// A launcher that forked and exited leaves its child holding the lock:
// /proc/locks still shows the pid that took it, which names nobody now.
TEST(ProcessTableTest, LockHolderIsTheProcessThatHoldsItNotTheOneThatTookIt) {
  testing::ScratchFolder folder;
  const std::string path = folder.path("launcher.lock");
  const Descriptor other(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(other.get(), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const Descriptor from_child(pipe_fds[0]);
  // Not const, because the parent has to close its write end before it reads.
  Descriptor to_parent(pipe_fds[1]);
  // The orphaned grandchild becomes this process's to reap.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t taker = ::fork();
  if (taker == 0) {
    // The grandchild inherits this descriptor and shares its open file description, so the lock
    // outlives the taker. The pid that took the lock and the one that holds it then differ.
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const pid_t holder = ::fork();
    if (holder == 0) {
      for (;;) ::pause();
    }
    const bool told =
        ::write(to_parent.get(), &holder, sizeof holder) == sizeof holder;
    ::_exit(told && holder > 0 ? 0 : 1);
  }
  ASSERT_GT(taker, 0);
  // With the parent's write end closed, a taker that exits before forking leaves no writer, and
  // the read below returns 0 instead of blocking.
  to_parent.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(taker, &status, 0), taker);
  pid_t held_by = 0;
  // The taker has already been reaped, so its orphan belongs to this process by now. Switching the
  // subreaper setting off afterwards does not undo that, and Child can still wait for it.
  const bool read =
      ::read(from_child.get(), &held_by, sizeof held_by) == sizeof held_by;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // All of this is checked before `held_by` goes to Child, so only a pid that was really received
  // gets killed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && read);
  {
    // The inner scope ends the grandchild, and with it the last descriptor on the locked
    // description, before the final check expects no holder.
    const Child holder(held_by);
    EXPECT_EQ(lockHolder(other.get()), held_by) << "took it: " << taker;
  }
  EXPECT_EQ(lockHolder(other.get()), std::nullopt);
}

}  // namespace
}  // namespace kestrune::platform
