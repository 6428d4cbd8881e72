/*
 * Exercises the file layer's fm functions, the copies and the JSON read against real entries in
 * scratch folders, and two disk cases on a small tmpfs. Most tests follow one path: build an
 * entry, note its state with entry() or a snapshot, run the operation, then compare both the
 * reported error and what lies on disk afterwards. Operations that might block on a pipe go
 * through refusal(), which turns their outcome into a string. The table kChangedInPlace feeds the
 * same three changing operations to the link, hard link, pipe and folder tests. Rows that need
 * root are skipped for other users.
 */
#include "files/file_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "files/json_document.h"
#include "support/copy.h"
#include "support/error_kind.h"
#include "support/scratch_folder.h"
#include "support/tmpfs.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// The sentence of the unsafe-file failure that `action` ends with, or a marker
// of what it did instead. It runs on a thread of its own and is waited for a
// few seconds: a guard against an open that blocks, not a measure of time.
std::string refusal(std::function<void()> action) {
  // The task is shared between this function and the thread, so it still exists if the wait gives
  // up first. For the same reason an action must hold its strings by value: it may go on running
  // after the test's own variables are gone.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(action));
  std::future<void> done = task->get_future();
  // The thread is detached, and the future of a packaged_task does not wait in its destructor, so
  // a blocked action costs the five seconds below and no more. Joining here would hang the whole
  // test run.
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return "<blocked>";
  }
  try {
    // get() rethrows in this thread whatever the action threw. An exception that is not a
    // LaunchError is not caught here and fails the calling test.
    done.get();
    return "<accepted>";
  } catch (const LaunchError& e) {
    if (e.kind == ErrorKind::kUnsafe) return e.description;
    return std::string("<other error> ") + e.what();
  }
}

// What lies at `path` without following a link: its type and mode, and a
// link's target, to show that a refused entry was left as it was.
std::string entry(const std::string& path) {
  // lstat describes the link itself where stat would describe its target. Any failure of it gives
  // "<nothing>", not just an absent path.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "<nothing>";
  // The mode is printed in decimal with its file type bits, so a private regular file is S_IFREG |
  // 0600, that is 32768 + 384 = 33152. Tests build their expected text the same way, followed by a
  // space and the content.
  std::string text = std::to_string(st.st_mode);
  // Appended piece by piece: GCC 12 warns falsely on `" " + string`.
  if (S_ISLNK(st.st_mode)) text.append(" -> ").append(fs::read_symlink(path));
  // Content is read for regular files alone; opening a named pipe here could wait for a writer
  // that never comes.
  if (S_ISREG(st.st_mode)) text.append(" ").append(testing::readFile(path));
  return text;
}

bool isRoot() { return ::geteuid() == 0; }

// An ASSERT in a helper leaves the helper, not the test that called it, so the test goes on after
// a failure. The mode passes through the umask: with 022 the pipe keeps 0644, which the pipe and
// folder test compares exactly.
void makeFifo(const std::string& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// The null device, made by the test so that nothing of the machine's is
// reached.
void makeDevice(const std::string& path) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << path;
}

void makeSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length must be strictly below the field's size because copy() writes no terminator; the
  // last zero comes from the zeroed address. With a field of 108 bytes, as on Linux, the longest
  // path is 107.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The result is kept and checked after the close, so a failed bind does not leave the test with
  // an open descriptor. A failed socket() shows up here too, since bind on -1 fails.
  const int bound =
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::close(fd);  // the socket file stays
  ASSERT_EQ(bound, 0) << path;
}

// Builds the full sentence that refusal() returns for an unsafe file, so that tests compare the
// whole report, path included, and not a fragment of it.
std::string leftAsItIs(const std::string& path, const std::string& what) {
  return path + " is " + what + " It was left as it is.";
}

// Each row puts one kind of entry at seed.json and expects the same report from the JSON read and
// from the copy, with the entry unchanged and the backup folder empty.
TEST(FileLayer, ReadersAndTheCopyTakeOnlyRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const ScratchFolder&, const std::string&)> make;
    const char* what;  // the report's words after "<path> is "
    bool needs_root;
  };
  // Makes a row's builder that first creates the target and then links to it. Both arguments are
  // captured by value because the builder runs after linkTo has returned. A null make converts to
  // an empty function, so no target is created and the link dangles.
  const auto linkTo = [](const char* target,
                         const std::function<void(const std::string&)>& make) {
    return [target, make](const ScratchFolder& dir, const std::string& path) {
      if (make) make(dir.path(target));
      fs::create_symlink(dir.path(target), path);
    };
  };
  const Case cases[] = {
      {"named pipe", [](auto&, auto& p) { makeFifo(p); },
       "a named pipe, not a regular file.", false},
      {"folder", [](auto&, auto& p) { fs::create_directory(p); },
       "a folder, not a regular file.", false},
      {"socket", [](auto&, auto& p) { makeSocket(p); },
       "a socket, not a regular file.", false},
      {"device", [](auto&, auto& p) { makeDevice(p); },
       "a device, not a regular file.", true},
      {"link to a named pipe", linkTo("pipe", makeFifo),
       "a symbolic link to a named pipe, not to a regular file.", false},
      {"link to a device", linkTo("device", makeDevice),
       "a symbolic link to a device, not to a regular file.", true},
      {"link to a folder",
       linkTo("folder", [](auto& p) { fs::create_directory(p); }),
       "a symbolic link to a folder, not to a regular file.", false},
      {"dangling link", linkTo("missing", nullptr),
       "a symbolic link whose target does not exist.", false},
  };
  // Rows that need root are passed over one at a time and the skip is declared after the loop, so
  // an ordinary user still gets the checks of the pipe, folder, socket and link rows.
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !isRoot()) {
      skipped = true;
      continue;
    }
    ScratchFolder dir;
    const std::string path = dir.path("seed.json");
    c.make(dir, path);
    const std::string before = entry(path);
    const std::string expected = leftAsItIs(path, c.what);

    EXPECT_EQ(refusal([path] { document::read(path); }), expected);
    // Created after the read and before the copy, so the empty listing below shows that the
    // refused copy left neither its final name nor a temporary one.
    fs::create_directory(dir.path("backup"));
    const std::string copy = dir.path("backup/seed.json");
    EXPECT_EQ(refusal([path, copy] { testing::copyItem(path, copy); }),
              expected);
    EXPECT_EQ(testing::folderNames(dir.path("backup")),
              std::vector<std::string>{});
    EXPECT_EQ(entry(path), before);
  }
  if (skipped) GTEST_SKIP() << "the device rows need root to make a device";
}

// Absence is answered with false, even when the parent is missing too, and a link to a file counts
// as present. A dangling link gets neither answer: it throws, so a caller cannot take the name for
// free.
TEST(FileLayer, ADanglingLinkIsNeitherPresentNorAbsent) {
  ScratchFolder dir;
  EXPECT_FALSE(fm::exists(dir.path("nothing")));
  EXPECT_FALSE(fm::exists(dir.path("nothing/below")));
  dir.put("file", "{}");
  EXPECT_TRUE(fm::exists(dir.path("file")));
  fs::create_symlink(dir.path("file"), dir.path("link"));
  EXPECT_TRUE(fm::exists(dir.path("link")));
  fs::create_symlink(dir.path("nothing"), dir.path("dangling"));
  const std::string dangling = dir.path("dangling");
  EXPECT_EQ(
      refusal([dangling] { fm::exists(dangling); }),
      leftAsItIs(dangling, "a symbolic link whose target does not exist."));
  // Asking about the dangling link must not have created its target.
  EXPECT_FALSE(dir.has("nothing"));
  // A path the system will not resolve is not taken for absence either.
  fs::create_symlink("loop", dir.path("loop"));
  try {
    // The link's relative target is its own name, so resolving anything below it never reaches a
    // folder and the system answers ELOOP. That comes out as kIo with the code kept, and not as
    // false.
    fm::exists(dir.path("loop/below"));
    ADD_FAILURE() << "a path through a link loop counted";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kIo);
    EXPECT_EQ(e.code, ELOOP);
  }
}

TEST(FileLayer, ALinkToARegularFileIsReadAndCopied) {
  ScratchFolder dir;
  const std::string target =
      dir.put("outside/profile.json", R"({"version": 2})", 0644);
  const std::string link = dir.path("save/profile.json");
  fs::create_directories(dir.path("save"));
  fs::create_symlink(target, link);
  EXPECT_EQ(document::read(link), Json({{"version", 2}}));

  fs::create_directories(dir.path("backup"));
  // With no umask in force, the 0600 expected of the copy has to come from the copy itself. The
  // source is 0644, so the check also shows that the source's mode is not carried over.
  const mode_t old_mask = ::umask(0);
  testing::copyItem(link, dir.path("backup/profile.json"));
  ::umask(old_mask);
  EXPECT_EQ(entry(dir.path("backup/profile.json")),
            std::to_string(S_IFREG | 0600) + R"( {"version": 2})");
  EXPECT_EQ(entry(target),
            std::to_string(S_IFREG | 0644) + R"( {"version": 2})");
  // The link still names the same target: the copy went through it to the content and did not
  // replace it.
  EXPECT_EQ(fs::read_symlink(link), target);
}

// An existing file under the copy's name ends in EEXIST with its content intact, and a missing
// source ends in kMissing. After both, the listing must hold the old file alone, so a temporary
// left behind by either failure would show.
TEST(FileLayer, CopyNeverReplacesAndNeverLeavesAnAuxiliary) {
  ScratchFolder dir;
  const std::string source = dir.put("service.json", "new");
  const std::string copy = dir.put("backup/service.json", "old");
  try {
    testing::copyItem(source, copy);
    FAIL() << "an existing copy was replaced";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.code, EEXIST) << e.what();
  }
  EXPECT_EQ(dir.get("backup/service.json"), "old");
  EXPECT_EQ(testing::folderNames(dir.path("backup")),
            std::vector<std::string>{"service.json"});

  EXPECT_EQ(testing::failureKind([&] {
              testing::copyItem(dir.path("missing.json"), dir.path("backup/m"));
            }),
            ErrorKind::kMissing);
  EXPECT_EQ(testing::folderNames(dir.path("backup")),
            std::vector<std::string>{"service.json"});
}

// A copy in two steps bears its name only once finished, and one never
// finished leaves nothing behind; a source changed in between does not
// change the copy.
TEST(FileLayer, PendingCopyIsNamedOnlyWhenFinished) {
  ScratchFolder dir;
  const std::string source = dir.put("service.json", "first");
  fs::create_directories(dir.path("backup"));
  {
    // start() does the reading and finish() gives the name. The inner block ends the object's life
    // before the checks, so whatever its destructor does is part of what is tested.
    fm::PendingCopy copy =
        fm::PendingCopy::start(source, dir.path("backup/service.json"));
    EXPECT_FALSE(fs::exists(dir.path("backup/service.json")));
    dir.put("service.json", "second");
    copy.finish();
  }
  EXPECT_EQ(dir.get("backup/service.json"), "first");
  EXPECT_EQ(fs::status(dir.path("backup/service.json")).permissions() &
                fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    // Named so that it lives to the end of the block and is then destroyed without finish(). The
    // listing below must show neither other.json nor a temporary file.
    const fm::PendingCopy dropped =
        fm::PendingCopy::start(source, dir.path("backup/other.json"));
  }
  EXPECT_EQ(testing::folderNames(dir.path("backup")),
            std::vector<std::string>{"service.json"});
}

// Bytes that differ from one 4 KiB block to the next, so that a block
// copied twice or left out shows.
std::string patterned(size_t size) {
  // Each block is the previous one shifted by 190 modulo 251: byte 0 is 0, and byte 4096 is (4096
  // * 131 + 1) % 251 = 190. As 251 is prime, blocks fewer than 251 apart, about 1 MiB, differ in
  // every byte; blocks exactly 251 apart are equal.
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  }
  return text;
}

// Runs the same copy with the kernel doing all, none or part of the work. The result must be
// identical, so the loop has to continue exactly where the kernel stopped.
TEST(FileLayer, TheKernelCopiesWhatItCanAndTheLoopTheRest) {
  struct Case {
    const char* what;
    std::size_t kernel_budget;  // bytes the kernel copies before it stops
  };
  const Case cases[] = {
      {"the kernel", SIZE_MAX},
      {"nothing: another file system", 0},
      {"a first part, then it stops", std::size_t{1} << 20},
  };
  // 3 MiB and 123 bytes, so the end does not fall on a block boundary. In the last row the kernel
  // stops after 1 MiB and the loop has 2 MiB and 123 bytes left to copy.
  const std::string content = patterned((size_t{3} << 20) + 123);
  for (const Case& c : cases) {
    ScratchFolder dir;
    const std::string source = dir.put("profile.json", content, 0644);
    const std::string copy = dir.path("backup/profile.json");
    fs::create_directories(dir.path("backup"));
    testing::LimitedKernelCopy kernel(c.kernel_budget);
    {
      // The replacement file system is declared outside this block and so outlives its
      // installation. The copy has to run inside the block to be affected by it.
      const fm::ScopedFileSystem installed(kernel);
      testing::copyItem(source, copy);
    }
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes
    // long, on a failure.
    EXPECT_TRUE(dir.get("backup/profile.json") == content) << c.what;
    EXPECT_EQ(testing::folderNames(dir.path("backup")),
              std::vector<std::string>{"profile.json"})
        << c.what;
  }
}

TEST(FileLayer, AFailedKernelCopyLeavesNothing) {
  ScratchFolder dir;
  const std::string source = dir.put("profile.json", patterned(10000));
  const std::string copy = dir.path("backup/profile.json");
  fs::create_directories(dir.path("backup"));
  try {
    // The same zero budget as in the test above, but with an error given. There the copy falls
    // back to the loop and succeeds; here EIO must reach the caller, with the copy's path in the
    // message.
    testing::LimitedKernelCopy failing(0, EIO);
    const fm::ScopedFileSystem installed(failing);
    testing::copyItem(source, copy);
    FAIL() << "a failed copy succeeded";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.code, EIO) << e.what();
    EXPECT_NE(std::string(e.what()).find(copy), std::string::npos) << e.what();
  }
  EXPECT_EQ(testing::folderNames(dir.path("backup")),
            std::vector<std::string>{});
}

// The three files the launcher changes in place: a log appended to, the
// lock, and the access file whose permissions are reset.
const std::pair<const char*, std::function<void(const std::string&)>>
    kChangedInPlace[] = {
        {"log", [](const std::string& p) { fm::openLog(p); }},
        {"lock",
         [](const std::string& p) {
           // An invalid descriptor is a result and not an exception, so it is turned into one
           // here; otherwise refusal() would call it accepted. Being no LaunchError, it passes
           // through refusal() and fails the test.
           if (!fm::openLockFile(p).valid()) throw std::runtime_error("lock");
         }},
        {"permission reset",
         [](const std::string& p) {
           // The file is opened first and its mode is then set through the descriptor. If the open
           // throws, setPermissions is never entered.
           fm::setPermissions(fm::openForChanging(p), p, 0600);
         }},
};

// Three operations by three targets give nine cases: a link to a file, to a folder and to nothing.
// All must give the same report, whatever the link leads to.
TEST(FileLayer, NothingIsChangedThroughALink) {
  for (const auto& [operation, change] : kChangedInPlace) {
    for (const char* target : {"outside/file", "outside", "outside/missing"}) {
      SCOPED_TRACE(std::string(operation) + " through a link to " + target);
      ScratchFolder dir;
      dir.put("outside/file", "someone else's", 0644);
      ::chmod(dir.path("outside").c_str(), 0755);
      const std::string link = dir.path("save/service.log");
      fs::create_directories(dir.path("save"));
      fs::create_symlink(dir.path(target), link);
      const auto before = dir.snapshot();
      const std::string file_before = entry(dir.path("outside/file"));
      const std::string folder_before = entry(dir.path("outside"));

      // C++17 does not let a lambda capture a structured binding directly, hence the named
      // capture. The reference points into the table at namespace scope and stays valid even if
      // the action outlives this test; the link's path is copied.
      EXPECT_EQ(refusal([&change = change, link] { change(link); }),
                leftAsItIs(link,
                           "a symbolic link, and the launcher changes no file "
                           "through a link."));
      EXPECT_EQ(dir.snapshot(), before);
      EXPECT_EQ(entry(dir.path("outside/file")), file_before);
      EXPECT_EQ(entry(dir.path("outside")), folder_before);
      // Opening a dangling link with creation allowed would create its target, so the missing name
      // must still be missing.
      EXPECT_FALSE(dir.has("outside/missing"));
    }
  }
}

// A hard link cannot be told from the file by its type, so the refusal has to rest on the link
// count, which is two here. Both names are compared afterwards because they share one content and
// one mode.
TEST(FileLayer, NothingIsChangedThroughASecondName) {
  for (const auto& [operation, change] : kChangedInPlace) {
    SCOPED_TRACE(operation);
    ScratchFolder dir;
    dir.put("outside/file", "someone else's", 0644);
    const std::string link = dir.path("save/service.log");
    fs::create_directories(dir.path("save"));
    fs::create_hard_link(dir.path("outside/file"), link);
    const std::string file_before = entry(dir.path("outside/file"));

    EXPECT_EQ(refusal([&change = change, link] { change(link); }),
              leftAsItIs(link,
                         "a file with more than one hard link, and the "
                         "launcher changes no file through a link."));
    EXPECT_EQ(entry(dir.path("outside/file")), file_before);
    EXPECT_EQ(entry(link), file_before);
    // Read or copied, a second name is an ordinary file.
    EXPECT_EQ(refusal([link] { fm::openForReading(link); }), "<accepted>");
  }
}

TEST(FileLayer, AFolderThatCannotBeFlushedIsReported) {
  ScratchFolder dir;
  EXPECT_NO_THROW(fm::syncFolder(dir.root()));
  try {
    fm::syncFolder(dir.path("missing"));
    ADD_FAILURE() << "a missing folder was flushed";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kMissing);
    // The sentence ends in the system's own text for the error, so this comparison expects the
    // English wording for ENOENT.
    EXPECT_EQ(e.description, "Could not flush the folder " +
                                 dir.path("missing") +
                                 ": No such file or directory");
  }
  dir.put("file", "x");
  EXPECT_EQ(testing::failureKind([&] { fm::syncFolder(dir.path("file")); }),
            ErrorKind::kMissing);  // ENOTDIR: no folder there
}

// Opening a pipe for writing alone normally waits for a reader. An operation that did so would
// come back from refusal() as "<blocked>" and fail the comparison, instead of hanging the run.
TEST(FileLayer, NoChangeInPlaceOpensAPipeOrAFolder) {
  for (const auto& [operation, change] : kChangedInPlace) {
    SCOPED_TRACE(operation);
    ScratchFolder dir;
    const std::string pipe = dir.path("pipe");
    makeFifo(pipe);
    EXPECT_EQ(refusal([&change = change, pipe] { change(pipe); }),
              leftAsItIs(pipe, "a named pipe, not a regular file."));
    const std::string folder = dir.path("folder");
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(refusal([&change = change, folder] { change(folder); }),
              leftAsItIs(folder, "a folder, not a regular file."));
    EXPECT_EQ(entry(pipe), std::to_string(S_IFIFO | 0644));
    EXPECT_EQ(entry(folder), std::to_string(S_IFDIR | 0755));
  }
}

TEST(FileLayer, LogsArePrivateAndRotateBeyondTheLimit) {
  ScratchFolder dir;
  const std::string log = dir.path("service.log");
  const std::string older = log + ".1";
  // Opens the log anew for each text, because the rotation takes place in openLog and not while
  // writing.
  const auto append = [&](const std::string& text) {
    const fm::Descriptor out = fm::openLog(log);
    ASSERT_TRUE(fm::writeAll(out.get(), text.data(), text.size()));
  };
  // A log of `size` bytes that begins with `text`.
  const auto grow = [&](const std::string& text, off_t size) {
    // Truncating upwards fills the file with zeros to the wanted size without writing them out.
    // The text at the start tells later which log ended up under which name, and 0644 lets the
    // test see the mode being tightened.
    dir.put("service.log", text, 0644);
    ASSERT_EQ(::truncate(log.c_str(), size), 0);
  };

  const mode_t old_mask = ::umask(0);
  append("new\n");
  ::umask(old_mask);
  EXPECT_EQ(entry(log), std::to_string(S_IFREG | 0600) + " new\n");

  // The limit itself is still allowed: four more bytes land in the same file and no older log
  // appears. One byte beyond it, as in the loop below, makes the next open rotate.
  grow("at the limit", fm::kLogLimit);
  append("more");
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(fm::kLogLimit) + 4);
  EXPECT_FALSE(dir.has("service.log.1"));

  // The second round finds service.log.1 already there and must replace it, so the older log then
  // begins with "second" and "first" is gone. One older log is kept, with mode 0600 although it
  // was written as 0644.
  for (const std::string text : {"first", "second"}) {
    SCOPED_TRACE(text);
    grow(text, fm::kLogLimit + 1);
    append("started\n");
    EXPECT_EQ(entry(log), std::to_string(S_IFREG | 0600) + " started\n");
    EXPECT_EQ(dir.mode("service.log.1"), 0600u);
    EXPECT_EQ(fs::file_size(older), static_cast<uintmax_t>(fm::kLogLimit) + 1);
    EXPECT_EQ(dir.get("service.log.1").substr(0, text.size()), text);
  }

  // Only a regular file of the launcher's own is replaced by the rotation.
  grow("third", fm::kLogLimit + 1);
  fs::remove(older);
  dir.put("outside", "someone else's", 0644);
  fs::create_symlink(dir.path("outside"), older);
  EXPECT_EQ(refusal([log] { fm::openLog(log); }),
            leftAsItIs(older,
                       "a symbolic link, and the launcher changes no file "
                       "through a link."));
  EXPECT_EQ(entry(dir.path("outside")),
            std::to_string(S_IFREG | 0644) + " someone else's");
  EXPECT_EQ(fs::read_symlink(older), dir.path("outside"));
  // A refused rotation also leaves the current log whole: still one byte over the limit, neither
  // moved nor emptied.
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(fm::kLogLimit) + 1);

  fs::remove(older);
  fs::create_directory(older);
  EXPECT_EQ(refusal([log] { fm::openLog(log); }),
            leftAsItIs(older, "a folder, not a regular file."));
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(fm::kLogLimit) + 1);
}

// Opened without blocking, then handed on with ordinary blocking reads and
// writes: only O_NONBLOCK goes, every other status flag stays.
TEST(FileLayer, OpenedFilesBlockAsUsualAndKeepTheirOtherFlags) {
  const ScratchFolder scratch;
  const std::string data = scratch.put("data", "text");
  struct Case {
    const char* what;
    std::function<fm::Descriptor()> open;
    int access;
    bool append;
  };
  // A file opened for changing is expected to be read-only, which is enough because changing a
  // mode through a descriptor needs no write access. Appending is expected of the log alone.
  const Case cases[] = {
      {"reading", [&] { return fm::openForReading(data); }, O_RDONLY, false},
      {"changing", [&] { return fm::openForChanging(data); }, O_RDONLY, false},
      {"lock", [&] { return fm::openLockFile(scratch.path("lock")); }, O_RDWR,
       false},
      {"log", [&] { return fm::openLog(scratch.path("log")); }, O_WRONLY, true},
  };
  for (const Case& c : cases) {
    const fm::Descriptor file = c.open();
    ASSERT_TRUE(file.valid()) << c.what;
    const int status = ::fcntl(file.get(), F_GETFL);
    ASSERT_GE(status, 0) << c.what;
    EXPECT_EQ(status & O_NONBLOCK, 0) << c.what;
    EXPECT_EQ(status & O_ACCMODE, c.access) << c.what;
    EXPECT_EQ((status & O_APPEND) != 0, c.append) << c.what;
    // Close-on-exec belongs to the descriptor and not to the open file, so it is asked for with
    // F_GETFD and does not appear in the status flags above.
    EXPECT_EQ(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.what;
  }
}

// An auxiliary name is a dot, a base that is not empty, three groups of digits and a lower-case
// .tmp. In .profile.json.bak.77.12.0.tmp the numbers are 77, 12 and 0 and the base is
// profile.json.bak; ..1.2.3.tmp fails for its empty base. The created file must match the same
// pattern, since the sweep relies on it, and must lie beside its target.
TEST(FileLayer, AuxiliaryNames) {
  ScratchFolder dir;
  std::string aux;
  const fm::Descriptor made =
      fm::createAuxiliary(dir.path("service.json.bak"), aux);
  ASSERT_TRUE(made.valid());
  EXPECT_TRUE(fm::isAuxiliaryName(paths::fileName(aux))) << aux;
  EXPECT_EQ(paths::parent(aux), dir.root());

  for (const char* name : {".service.json.123.0.456789.tmp", ".a.1.2.3.tmp",
                           ".profile.json.bak.77.12.0.tmp", ".x y.1.2.3.tmp"}) {
    EXPECT_TRUE(fm::isAuxiliaryName(name)) << name;
  }
  for (const char* name :
       {"service.json", ".service.json.tmp", "service.json.1.2.3.tmp",
        ".service.json.1.2.tmp", ".service.json.1.x.3.tmp",
        ".service.json.1.2.3.tmp.bak", "..1.2.3.tmp", ".service.json.1.2.3.TMP",
        ".service.json..2.3.tmp", ".service.json.1.2.-3.tmp", ".tmp", "."}) {
    EXPECT_FALSE(fm::isAuxiliaryName(name)) << name;
  }
}

// The sweep deletes, so each thing it must spare is set beside what it must remove: near-miss
// names, a folder and a link with fitting names, and a linked folder inside the backups.
TEST(FileLayer, SweepRemovesOnlyStaleAuxiliaryFiles) {
  ScratchFolder dir;
  // A save moved to another disk: its folders are links, and are followed.
  const std::string moved = dir.path("disk/multiplayer");
  fs::create_directories(moved);
  const std::string multiplayer = dir.path("multiplayer");
  fs::create_directory_symlink(moved, multiplayer);
  const std::string backups = dir.path("beta-backups");

  const std::vector<std::string> kept = {
      "service.json", ".service.json.tmp", "service.json.1.2.3.tmp",
      ".seed.json.1.2.tmp", ".seed.json.1.2.3.tmp.old"};
  // The same near misses go into the save folder and into one backup, since both are swept.
  for (const std::string& name : kept) {
    dir.put("disk/multiplayer/" + name, name);
    dir.put("beta-backups/2026-01-01T00-00-00Z-1A2B3C4D/" + name, name);
  }
  for (const char* stale :
       {".service.json.4242.0.123456.tmp", ".seed.json.7.12.9.tmp"}) {
    dir.put(std::string("disk/multiplayer/") + stale, "cut off");
    dir.put(std::string("beta-backups/2026-01-01T00-00-00Z-1A2B3C4D/") + stale,
            "cut off");
    dir.put(std::string("beta-backups/local-profiles-x/") + stale, "cut off");
  }
  // Of the right shape but not the writer's: a folder, and a link to a file
  // outside; and a folder of the backups that is a link to one outside.
  dir.put("disk/multiplayer/.folder.1.2.3.tmp/inside", "kept");
  dir.put("outside/.service.json.1.2.3.tmp", "someone else's");
  fs::create_symlink(dir.path("outside/.service.json.1.2.3.tmp"),
                     moved + "/.link.1.2.3.tmp");
  // The save folder's own link is followed, but a link found among the backups is not: the
  // matching file in outside must survive.
  fs::create_directory_symlink(dir.path("outside"), backups + "/linked");

  fm::removeStaleAuxiliaryFiles(multiplayer, backups);

  // The folder and the link with fitting names survive along with the near misses. The list is
  // sorted to be compared with the folder's listing.
  std::vector<std::string> expected = {".folder.1.2.3.tmp", ".link.1.2.3.tmp"};
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::folderNames(moved), expected);
  std::vector<std::string> kept_sorted = kept;
  std::sort(kept_sorted.begin(), kept_sorted.end());
  EXPECT_EQ(testing::folderNames(backups + "/2026-01-01T00-00-00Z-1A2B3C4D"),
            kept_sorted);
  EXPECT_EQ(testing::folderNames(backups + "/local-profiles-x"),
            std::vector<std::string>{});
  EXPECT_EQ(dir.get("disk/multiplayer/.folder.1.2.3.tmp/inside"), "kept");
  EXPECT_EQ(dir.get("outside/.service.json.1.2.3.tmp"), "someone else's");

  // Without a backup folder there is nothing more to sweep.
  fs::remove_all(backups);
  // A fresh stale file shows that the save folder is still swept when the backup folder does not
  // exist, and that its absence is no error.
  dir.put("disk/multiplayer/.service.json.1.2.3.tmp", "cut off");
  fm::removeStaleAuxiliaryFiles(multiplayer, backups);
  EXPECT_EQ(testing::folderNames(moved), expected);
}

TEST(FileLayer, PaddedReadHoldsTheWholeFileThenZeros) {
  ScratchFolder dir;
  // Empty, small, one byte past the least read, and a size the first guess
  // misses (the file grows after the size was taken).
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{5}, std::size_t{(1 << 16) + 1},
        std::size_t{3 << 16}}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      text[i] = static_cast<char>('a' + i % 26);
    }
    const std::string path = dir.put("file-" + std::to_string(size), text);
    const fm::Descriptor file = fm::openForReading(path);
    // The two larger files, 65537 and 196608 bytes, grow by four bytes after the open; the small
    // ones stay as they are. The result must include the tail, so the read goes to the end it
    // actually meets.
    if (size > 5) {
      // Appended after the open: read as far as the end when reached.
      testing::writeFile(path, text + "tail");
      text += "tail";
    }
    const fm::PaddedContent content = fm::readPadded(file, path, 64);
    EXPECT_EQ(content.text(), text) << size;
    // The buffer is always 64 bytes longer than the text, so an empty file gives 64 zeros and an
    // empty text.
    EXPECT_EQ(content.buffer.size(), text.size() + 64) << size;
    EXPECT_EQ(std::string_view(content.buffer.data(), content.buffer.size())
                  .substr(text.size()),
              std::string(64, '\0'))
        << size;
  }
}

TEST(FileLayer, PaddedReadUpToALimitReadsNothingLarger) {
  ScratchFolder dir;
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  // A size equal to the limit is read, as with 2 and 2 or 0 and 0; one byte more, as with 200000
  // against 199999, gives no content and no exception.
  for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{2, 1},
                        Case{200000, 300000}, Case{200000, 199999}}) {
    const std::string text(c.size, 'x');
    const std::string path = dir.put("service.json", text);
    const auto content =
        fm::readPaddedUpTo(fm::openForReading(path), path, 64, c.limit);
    ASSERT_EQ(content.has_value(), c.size <= c.limit) << c.size;
    if (content) {
      EXPECT_EQ(content->text(), text);
    }
  }
}

// A file that grows or shrinks while it is read gives the bytes that were
// there to read, never a fault (as a mapping of it would).
TEST(FileLayer, PaddedReadOfAFileChangingMeanwhile) {
  ScratchFolder dir;
  const std::string path = dir.put("service.json", std::string(1 << 20, 'a'));
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string more(1 << 16, 'a');
    // Seven rounds append 64 KiB each and the eighth truncates, in turn to 7 << 14 = 114688 and 15
    // << 14 = 245760 bytes. The file is larger than that each time, so a truncation shrinks it and
    // leaves no hole of zeros.
    for (int round = 0; !stop; ++round) {
      if (round % 8 == 7) {
        (void)::ftruncate(fd, static_cast<off_t>((round % 16) << 14));
      } else {
        (void)::pwrite(fd, more.data(), more.size(), ::lseek(fd, 0, SEEK_END));
      }
    }
    ::close(fd);
  });
  for (int i = 0; i < 200; ++i) {
    const fm::PaddedContent content =
        fm::readPadded(fm::openForReading(path), path, 64);
    // A read that races a truncation may find pages of zeros; nothing else
    // was ever in the file.
    EXPECT_EQ(content.text().find_first_not_of(std::string_view("a\0", 2)),
              std::string::npos);
  }
  // The thread uses the path and the flag of this function, so it must be stopped and joined
  // before they go. Destroying a thread that is still joinable would end the process.
  stop = true;
  changer.join();
}

TEST(FileLayerDiskFaults, ACutOffCopyLeavesNothingUnderItsName) {
  testing::ScopedTmpfs disk("512k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string source = disk.path() + "/profile.json";
  // 300 KiB of the 512 KiB are taken by the source, so at most 212 KiB remain and the copy runs
  // out of room partway.
  testing::writeFile(source, std::string(size_t{300} * 1024, 'p'));
  const std::string copy = disk.path() + "/backup/profile.json";
  fs::create_directory(disk.path() + "/backup");
  try {
    testing::copyItem(source, copy);
    FAIL() << "a copy larger than the room left succeeded";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.code, ENOSPC) << e.what();
    EXPECT_EQ(e.kind, ErrorKind::kIo);
    EXPECT_NE(std::string(e.what()).find(copy), std::string::npos) << e.what();
  }
  EXPECT_EQ(testing::folderNames(disk.path() + "/backup"),
            std::vector<std::string>{});
}

// The tmpfs is a mount of its own, so source and copy lie on different file systems. This does for
// real what the zero budget imitates earlier.
TEST(FileLayerDiskFaults, CopiesAcrossFileSystems) {
  testing::ScopedTmpfs disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string content = patterned((size_t{2} << 20) + 77);
  const std::string source = disk.path() + "/profile.json";
  testing::writeFile(source, content);
  ScratchFolder dir;
  testing::copyItem(source, dir.path("profile.json"));
  EXPECT_TRUE(dir.get("profile.json") == content);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A folder this user may not write in, as the system judges it: one of
// mode 0500 for a user who is not root, a read-only mount for root (whom
// permission bits do not stop). Empty when neither can be had here.
struct ClosedFolder {
  std::string path;
  // The system's error text expected at the end of the report; it differs between the two ways of
  // closing a folder.
  const char* reason = "";
};

TEST(FileLayer, FolderWritabilityIsAskedWithoutChangingAnything) {
  ScratchFolder dir;
  EXPECT_NO_THROW(fm::checkFolderWritable(dir.root()));
  EXPECT_TRUE(fm::mayChangePermissions(dir.root()));
  EXPECT_EQ(testing::failureKind(
                [&] { fm::checkFolderWritable(dir.path("missing")); }),
            ErrorKind::kMissing);
  EXPECT_EQ(testing::failureKind(
                [&] { fm::mayChangePermissions(dir.path("missing")); }),
            ErrorKind::kMissing);

  // Declared outside the branches so that the mount lasts until the checks at the end.
  testing::ScopedTmpfs tmpfs("1m");
  ClosedFolder closed;
  if (::geteuid() != 0) {
    fs::create_directory(dir.path("closed"));
    ASSERT_EQ(::chmod(dir.path("closed").c_str(), 0500), 0);
    closed = {dir.path("closed"), "Permission denied"};
  } else if (tmpfs.mounted() && tmpfs.setReadOnly(true)) {
    closed = {tmpfs.path(), "Read-only file system"};
  } else {
    GTEST_SKIP() << "Root without a mount of its own: no folder refuses it.";
  }
  // Trying the folder out by creating and removing a file would alter its modification time, so
  // mode and time are compared before and after the question.
  struct stat before {};
  ASSERT_EQ(::stat(closed.path.c_str(), &before), 0);
  try {
    fm::checkFolderWritable(closed.path);
    ADD_FAILURE() << closed.path << " was taken as writable";
  } catch (const LaunchError& error) {
    EXPECT_EQ(error.kind, ErrorKind::kIo);
    EXPECT_EQ(error.description, "Could not write in the folder " +
                                     closed.path + ": " + closed.reason);
  }
  struct stat after {};
  ASSERT_EQ(::stat(closed.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  if (::geteuid() != 0) ::chmod(closed.path.c_str(), 0700);
}

}  // namespace
}  // namespace kestrune
