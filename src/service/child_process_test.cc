/*
 * Starts real processes through run() and judges them by what they leave in the log, by their
 * process group and by what their handle reports. The fixture gives each test a folder and a log
 * path; a test starts a system tool or the stub engine, waits for it with finish() and then reads
 * the log, whose first line is a JSON report when the stub wrote it. Some tests change the
 * signals, umask or environment of the test process itself, since what a child inherits is the
 * point. The last tests end a child, and the helper it started, through terminate().
 */
#include "service/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "files/file_manager.h"
#include "files/json_document.h"
#include "support/error_kind.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Steered by KESTRUNE_STUB_* variables, which must go through run()'s environment because the
// child inherits none.
const char* const kStub = KESTRUNE_STUB_ENGINE_BINARY;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep runs side by side apart, as in
    // "kestrune-run-4321-NewLogIsPrivate".
    dir_ = fs::temp_directory_path() /
           ("kestrune-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    log_ = (dir_ / "child.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const std::string& path) {
    // A file that cannot be opened reads as empty text, which the loops that wait for a first line
    // rely on.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void put(const std::string& path, const std::string& text,
                  mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the mode changes. Setting the mode afterwards also keeps the umask out of it.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms(mode));
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. A missing
    // file gives 0, which no test expects.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Waits for the child to end; a safety net, not a timing check.
  static void finish(ChildHandle& child) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (child.isRunning() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A failure here ends only this helper; the calling test goes on.
    ASSERT_FALSE(child.isRunning());
  }
  // The stub engine's report line, the first line of its output.
  Json stubReport() const {
    // Later lines need not be JSON, so the text is cut at the first newline.
    const std::string text = read(log_);
    return Json::parse(text.substr(0, text.find('\n')));
  }

  fs::path dir_;
  std::string log_;
};

TEST_F(RunTest, AppendsBothStreamsToAPrivateLog) {
  // Starts wider than allowed and with content, to show that run() narrows an existing log and
  // keeps what it holds.
  put(log_, "earlier run\n", 0644);
  ChildHandle child =
      run("/bin/sh", {"-c", "echo to-stdout; echo to-stderr >&2"}, log_, {});
  EXPECT_GT(child.pid(), 0);
  finish(child);
  EXPECT_EQ(read(log_), "earlier run\nto-stdout\nto-stderr\n");
  EXPECT_EQ(mode(log_), 0600u);
}

TEST_F(RunTest, NewLogIsPrivate) {
  // With a umask of 077 even a log created as 0666 would come out as 0600 and hide a mistake; with
  // 0 the mode asked for is what shows.
  const mode_t old = ::umask(0);  // a umask never makes the log wider
  ChildHandle child = run("/bin/true", {}, log_, {});
  ::umask(old);
  EXPECT_EQ(mode(log_), 0600u);
  finish(child);
}

TEST_F(RunTest, PassesExactArgumentsWithExecutableAsProgramName) {
  // A shell would split, drop or expand several of these; they must arrive untouched, the empty
  // one included.
  const std::vector<std::string> args = {"with space", "",  "--",
                                         "$HOME",      "*", "ünïcode"};
  ChildHandle child = run(kStub, args, log_, {});
  finish(child);
  const Json report = stubReport();
  EXPECT_EQ(report["program"], kStub);
  EXPECT_EQ(report["args"], Json(args));
}

TEST_F(RunTest, GivenEnvironmentReplacesTheInheritedOne) {
  ::setenv("KESTRUNE_TEST_INHERITED", "launcher", 1);
  ChildHandle child =
      run("/usr/bin/env", {}, log_, {{"ONLY", "this"}, {"ALSO", "a=b"}});
  finish(child);
  // ALSO comes first although ONLY is given first: the variables reach the child in the order of
  // their names.
  EXPECT_EQ(read(log_), "ALSO=a=b\nONLY=this\n");

  // An empty environment means no variables at all, not a return to the inherited ones, so the log
  // gains nothing.
  ChildHandle empty = run("/usr/bin/env", {}, log_, {});
  finish(empty);
  EXPECT_EQ(read(log_), "ALSO=a=b\nONLY=this\n");
}

TEST_F(RunTest, ChildHoldsNoLauncherDescriptor) {
  // The launcher's lock, as the launch holds it while it starts the service.
  const fm::Descriptor lock =
      fm::openLockFile((dir_ / "launcher.lock").string());
  ASSERT_TRUE(lock.valid());
  // An flock belongs to the open file, not to the process: a child that inherited the descriptor
  // would keep the lock held after the launcher had gone.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  // Opened without O_CLOEXEC, as a careless library might; closed however
  // the test ends.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };
  const Descriptor leaky{
      ::open((dir_ / "leaky").c_str(), O_CREAT | O_WRONLY, 0600)};
  ASSERT_GE(leaky.fd, 0);
  // Confirms that this descriptor would pass to a child; otherwise the test would prove nothing.
  ASSERT_EQ(::fcntl(leaky.fd, F_GETFD) & FD_CLOEXEC, 0);

  ChildHandle child = run(kStub, {}, log_, {{"KESTRUNE_STUB_LIST_FDS", "1"}});
  finish(child);

  const Json fds = stubReport()["descriptors"];
  std::set<std::string> numbers;
  for (const auto& [fd, target] : fds.items()) numbers.insert(fd);
  EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"})) << fds.dump();
  // Never the launcher's terminal, which may hang up once it has gone.
  EXPECT_EQ(fds.value("0", ""), "/dev/null");
  EXPECT_EQ(fds.value("1", ""), log_);
  EXPECT_EQ(fds.value("2", ""), log_);
}

TEST_F(RunTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // Ignored signals and the blocked mask survive an exec, while handlers do not, so these are what
  // a launcher could hand down by mistake.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_term {};
  struct sigaction old_pipe {};
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // Grep reads its own status, as /proc/self is the process that opens it. The old signal settings
  // come back only after run() has returned, so the child is started under the altered ones.
  ChildHandle child =
      run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, log_, {});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  finish(child);
  const std::string text = read(log_);
  unsigned long long blocked = ~0ULL;
  unsigned long long ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(text.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked,
                        &ignored),
            2)
      << text;
  EXPECT_EQ(blocked, 0u) << text;
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below
  // SIGRTMIN) ignored; every signal a program can use starts at default.
  const unsigned long long internal = (1ULL << 31) | (1ULL << 32);
  // Signal n is bit n - 1, so 32 and 33 are bits 31 and 32, together 0x180000000. Had SIGPIPE (13)
  // and SIGTERM (15) been passed on as ignored, 0x5000 would remain.
  EXPECT_EQ(ignored & ~internal, 0u) << text;
}

TEST_F(RunTest, MissingLogFolderFailsBeforeAnyChild) {
  const std::string log = (dir_ / "missing" / "child.log").string();
  try {
    run("/bin/true", {}, log, {});
    FAIL() << "run succeeded";
  } catch (const LaunchError& error) {
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_NE(std::string(error.what()).find(log), std::string::npos)
        << error.what();
  }
  int status = 0;
  // ECHILD means no child at all: a running one would give 0 and an unreaped one its pid. It
  // therefore also needs the handles of earlier tests to have reaped theirs.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunTest, MissingExecutableFailsAfterTheLogIsReady) {
  const std::string missing = (dir_ / "no-such-engine").string();
  put(log_, "kept\n", 0644);
  const std::string fresh = (dir_ / "fresh.log").string();
  // One log exists and one does not; both must be at 0600 even though the start fails, because
  // run() opens the log first.
  for (const std::string& log : {log_, fresh}) {
    try {
      run(missing, {"--headless"}, log, {});
      FAIL() << "run succeeded";
    } catch (const LaunchError& error) {
      EXPECT_EQ(error.code, ENOENT);
      EXPECT_NE(std::string(error.what()).find(missing), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(mode(log), 0600u) << log;
  }
  EXPECT_EQ(read(log_), "kept\n");
  // A missing file would read as empty too; the mode checked in the loop shows that this one was
  // created.
  EXPECT_EQ(read(fresh), "");
}

TEST_F(RunTest, NonExecutableFileFailsWithPlatformError) {
  const std::string plain = (dir_ / "plain").string();
  put(plain, "not a program", 0644);
  // The file is there but has no execute bit, so the system refuses it with EACCES, which counts
  // as kIo and not as missing.
  EXPECT_EQ(testing::failureKind([&] { run(plain, {}, log_, {}); }),
            ErrorKind::kIo);
}

TEST_F(RunTest, HandleTracksAndTerminatesTheChild) {
  // A service that never gets as far as listening, so no port is taken.
  ChildHandle child =
      run(kStub, {"--script", "s", "--", "--store", "x", "--port", "1"}, log_,
          {{"KESTRUNE_STUB_LISTEN_DELAY_MS", "600000"}});
  EXPECT_TRUE(child.isRunning());
  // Its signal handling is in place once it has written its report line.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A SIGTERM that came before the stub's handler was in place would kill it without the line
  // expected below.
  while (read(log_).find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.terminate();
  finish(child);
  EXPECT_NE(read(log_).find("stopped by signal 15"), std::string::npos)
      << read(log_);
  child.terminate();  // its group holds only itself, ended: harmless
  EXPECT_FALSE(child.isRunning());
}

// Ended and reaped, or gone for good: a zombie counts as ended.
bool ended(pid_t pid) {
  // Signal 0 is not delivered; it only asks whether the pid exists. A zombie still does, hence the
  // look at its state below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may itself hold spaces and parentheses, so the last one counts: in "42
  // (a) b) Z 1" the state stands two characters after it.
  const auto paren = text.rfind(')');
  // A stat file that could not be read gives false; callers ask again, and kill() then tells that
  // the process has gone.
  return paren != std::string::npos && paren + 2 < text.size() &&
         text[paren + 2] == 'Z';
}

// The child leads a process group of its own, and a termination request
// goes to the whole group: a helper it started (as the engine starts its
// alert dialog) goes with it, also when the child has already ended.
TEST_F(RunTest, TerminateEndsTheChildsWholeGroup) {
  struct Case {
    const char* what;
    bool child_stays;
  };
  for (const Case c :
       {Case{"child running", true}, Case{"child ended by itself", false}}) {
    // The log is appended to, so the first line left by the previous case would yield the wrong
    // helper's pid.
    fs::remove(log_);
    Environment env = {{"KESTRUNE_STUB_HELPER", "1"}};
    if (c.child_stays) env["KESTRUNE_STUB_STAY"] = "1";
    ChildHandle child = run(kStub, {}, log_, env);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read(log_).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t helper = stubReport().at("helper");
    // The child leads both its group and its session, so each carries the child's pid, even once
    // the child has ended.
    EXPECT_EQ(::getpgid(helper), child.pid()) << c.what;
    EXPECT_EQ(::getsid(helper), child.pid()) << c.what;
    if (c.child_stays) {
      EXPECT_EQ(::getpgid(child.pid()), child.pid()) << c.what;
      EXPECT_TRUE(child.isRunning()) << c.what;
    } else {
      // The ended child stays a zombie while its handle lives, which keeps the group's number from
      // being reused before terminate() signals it.
      finish(child);
    }
    // The helper must still be alive here, or its end below would say nothing about terminate().
    EXPECT_FALSE(ended(helper)) << c.what;

    child.terminate();
    finish(child);
    const auto gone =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The helper is not a child of this process and cannot be waited for, so its end is polled.
    while (!ended(helper) && std::chrono::steady_clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended(helper)) << c.what;
    // Keeps a failed test from leaving the helper running.
    if (!ended(helper)) ::kill(helper, SIGKILL);
  }
}

}  // namespace
}  // namespace kestrune
