/*
 * Runs the launcher's entry point within the test process against a throwaway save tree, and
 * judges what the run printed and left on disk. A sandbox builds the tree and starts each launch
 * with both output descriptors diverted to memory, so a run comes back as a status and two texts;
 * a body can also be run in a forked child, where an abort comes back as a signal number. The
 * checks compare the save with two references: the bytes it held before, and the parsed documents
 * of an uninterrupted launch with run-dependent values blanked. Services outlive the launch that
 * started them and are found again through the log inside the tree, so they have to be stopped
 * before the tree goes.
 */
#include "faults/in_process_launch.h"

#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files/file_manager.h"
#include "launcher/entry.h"
#include "launcher/launch.h"
#include "support/database_generator.h"
#include "support/files.h"

namespace kestrune::faults {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

namespace {

// A descriptor of an anonymous file in memory that takes the place of a
// standard descriptor for one run, and gives it back afterwards.
class Capture {
 public:
  explicit Capture(int target) : target_(target) {
    memory_ = ::memfd_create("kestrune-capture", MFD_CLOEXEC);
    // The lower bound of 3 keeps the saved copy off descriptors 0, 1 and 2, and close-on-exec
    // keeps it out of programs the run starts.
    saved_ = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
    if (memory_ < 0 || saved_ < 0)
      throw std::runtime_error("cannot capture descriptor " +
                               std::to_string(target));
  }
  ~Capture() {
    // Both fields start at -1, so a descriptor that was never opened is not closed.
    if (saved_ >= 0) ::close(saved_);
    if (memory_ >= 0) ::close(memory_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The duplicate made by dup2 does not carry close-on-exec, so a program started during the run
  // inherits the memory file as its standard stream.
  void begin() const { ::dup2(memory_, target_); }
  void end() const { ::dup2(saved_, target_); }

  // Reads with pread from offset 0, because the run's writes have left the file's own offset at
  // the end.
  std::string text() const {
    std::string all;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(memory_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return all;
  }

 private:
  int target_;
  int memory_ = -1;
  int saved_ = -1;
};

// Ended: no such process, or a zombie that nobody reaps (init in a
// container may not).
bool gone(pid_t pid) {
  // Signal 0 delivers nothing; the call only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::string stat;
  try {
    stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    // The process can vanish between the kill above and this read, so a failed read also counts as
    // ended.
    return true;
  }
  // The process name stands in parentheses and may itself hold spaces or a ')', so the state is
  // looked for after the last one: in "42 (a) b) Z 1" the match starts at the second ')', and ")
  // Z" means a zombie.
  const auto end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
}

// Builds the null-terminated array that argv and envp need. The pointers lead into `texts`, which
// must outlive the list and must not grow or change afterwards.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// A text shorter than the prefix is simply no match, since compare stops at the end of the text.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Every string in `value` with the sandbox's root replaced by "ROOT", and
// the members that differ from run to run blanked, at every depth.
Json normalised(Json value, const std::string& root) {
  static const char* const kVarying[] = {
      "created_at", "completed_at", "settled_at", "token",
      "pid",        "port",         "backup"};
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      bool varying = false;
      for (const char* name : kVarying) varying = varying || key == name;
      // The value becomes "*" but the member stays, so a document that lacks "pid" still differs
      // from one that has it.
      member = varying ? Json("*") : normalised(std::move(member), root);
    }
  } else if (value.is_array()) {
    for (Json& element : value) element = normalised(std::move(element), root);
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    // With the root "/tmp/kestrune-faults-ab12cd", the text
    // "/tmp/kestrune-faults-ab12cd/save/kestrune" becomes "ROOT/save/kestrune", so documents from
    // two sandboxes can be compared.
    for (auto at = text.find(root); at != std::string::npos;
         at = text.find(root, at))
      text.replace(at, root.size(), "ROOT");
    value = text;
  }
  return value;
}

// Parsing runs with exceptions off, so a half-written document gives nullopt instead of ending the
// test.
std::optional<Json> parsed(const std::string& path) {
  Json value = Json::parse(readFile(path), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string relative(const fs::path& path, const std::string& root) {
  return fs::relative(path, root).string();
}

// The files the two one-time backups copy, by the folder they come from.
const std::vector<std::string> kBackedUpFromMultiplayer = {
    "service.json",        "service.json.bak",       "seed.json",
    "identity-v1.json",    "primary-session.json",   "second-session.json",
    "second-profile.json", "second-profile.json.bak"};
// "second-settings.json" is left out on purpose: just one of the two migrations has to copy it,
// and expectNothingLost asks for it through a flag.
const std::vector<std::string> kBackedUpFromGame = {
    "profile.json", "profile.json.bak", "settings.json", "settings.json.bak"};

}  // namespace

namespace {

// Where a child's dying words go: not its standard error, which a run may
// have taken over.
int crash_report = -1;

// The terminate handler of a child made by runInChild. It writes the stack to the crash file and
// aborts, so that the parent sees a signal and not an exit.
void dieWithStack() {
  // Straight to the descriptor: nothing here may need memory.
  try {
    // Rethrowing is the way to learn the type of the exception in flight. A failed allocation gets
    // a line of its own; any other exception leaves just the stack.
    if (const std::exception_ptr current = std::current_exception())
      std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    constexpr char kLine[] =
        "std::bad_alloc in a function that may not throw\n";
    (void)!::write(crash_report, kLine, sizeof kLine - 1);
  } catch (...) {
  }
  // The frames go into a fixed array, and backtrace_symbols_fd writes the names straight to the
  // descriptor, where backtrace_symbols would allocate its result.
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, crash_report);
  std::abort();
}

// Carries on after a short write. An error ends it silently, and the reader then finds a cut-off
// text.
void writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The child hands its result over as JSON in one memory file and its stack in another; both
// descriptors are opened before the fork so that the two processes share them.
Outcome runInChild(const std::function<Outcome()>& body) {
  const int memory = ::memfd_create("kestrune-result", MFD_CLOEXEC);
  const int crash = ::memfd_create("kestrune-crash", MFD_CLOEXEC);
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    crash_report = crash;
    // Set after the fork, so the test process keeps its own terminate handler.
    std::set_terminate(dieWithStack);
    Outcome outcome = body();
    const Json reply = {{"status", outcome.status},
                        {"out", outcome.out},
                        {"err", outcome.err},
                        {"fired", outcome.fired}};
    writeAll(memory, reply.dump());
    // Leaves at once, without unwinding the copied stack or running exit handlers. Otherwise the
    // child could run the destructor of a sandbox the parent is still using and delete its tree.
    std::_Exit(0);
  }
  Outcome outcome;
  int status = 0;
  // A signal handled by the parent can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child's writes moved the file offset that both processes share, so the parent reads from
  // explicit positions starting at 0.
  const auto contents = [](int fd) {
    std::string all;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return all;
  };
  // After a signal, status stays -1 and out stays empty; err holds the stack and not what the
  // launcher printed.
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
    outcome.err = contents(crash);
  } else {
    // A reply that is missing or cut off does not parse to an object, and the outcome keeps its
    // defaults, with status -1.
    const Json reply = Json::parse(contents(memory), nullptr, false);
    if (reply.is_object()) {
      outcome.status = reply.value("status", -1);
      outcome.out = reply.value("out", "");
      outcome.err = reply.value("err", "");
      outcome.fired = reply.value("fired", false);
    }
  }
  ::close(memory);
  ::close(crash);
  return outcome;
}

Outcome runLauncherHere(const std::string& program,
                        const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::function<void()>& arm,
                        const std::function<void()>& disarm) {
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  // Taken once both text vectors are complete, because a later push_back could move the strings
  // and leave these pointers dangling.
  const std::vector<char*> argv = pointers(argv_texts);
  const std::vector<char*> envp = pointers(env_texts);

  const Capture out(STDOUT_FILENO);
  const Capture err(STDERR_FILENO);
  // What the test has buffered so far must go to the real streams before the descriptors are
  // swapped, or it would turn up in the captured text.
  std::fflush(stdout);
  std::fflush(stderr);
  out.begin();
  err.begin();
  if (arm) arm();
  Outcome outcome;
  // The stand-in engine listens within milliseconds: a short pause between
  // probes keeps each case from waiting out the player's 0.2 s.
  LaunchBounds bounds;
  bounds.probe_pause = std::chrono::milliseconds(5);
  // The array ends with a null pointer that argc must not count: a program and six arguments make
  // eight entries, and argc is 7.
  outcome.status = runLauncher(static_cast<int>(argv.size() - 1), argv.data(),
                               envp.data(), bounds);
  // Disarmed before the flushes and reads below, so that a fault meant for the launcher cannot
  // strike the harness.
  if (disarm) disarm();
  // Pushes the launcher's buffered output into memory while the descriptors still lead there.
  std::fflush(stdout);
  std::fflush(stderr);
  // The error flag of a stream is sticky and these two streams outlive the run, so a failed write
  // in one case would otherwise show in the next.
  std::clearerr(stdout);
  std::clearerr(stderr);
  out.end();
  err.end();
  outcome.out = out.text();
  outcome.err = err.text();
  return outcome;
}

// Creates the engine, project, bin and home folders but not the save root, which appears when a
// save is laid out or a launch makes it. The bin folder stays empty, so a PATH lookup finds no
// program there.
LaunchSandbox::LaunchSandbox() {
  std::string pattern =
      (fs::temp_directory_path() / "kestrune-faults-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  root = pattern;
  engine = root + "/engine/godot";
  project = root + "/project";
  save_root = root + "/save";
  game = save_root + "/kestrune";
  multiplayer = game + "/multiplayer";
  backups = game + "/beta-backups";
  fs::create_directories(root + "/engine");
  fs::copy_file(KESTRUNE_STUB_ENGINE_BINARY, engine);
  fs::permissions(engine, fs::perms(0755));
  fs::create_directories(project);
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/home");
}

LaunchSandbox::~LaunchSandbox() {
  // Must come before the removal, because the pids are read from the log inside the tree.
  stopServices();
  std::error_code ignored;
  // The error_code overload reports a failure without throwing, as a destructor must not throw.
  fs::remove_all(root, ignored);
}

// The database and its backup differ in account count (24 and 16) and in seed, so a database
// rebuilt from the backup can be told from one cleaned in place.
SaveContents LaunchSandbox::layOutEarlierBeta() const {
  testing::DatabaseShape shape;
  shape.accounts = 24;
  const Json database = testing::generateDatabase(shape);
  shape.accounts = 16;
  shape.seed = 7;
  const Json older = testing::generateDatabase(shape);
  fs::create_directories(multiplayer);
  writeFile(multiplayer + "/service.json", database.dump(2));
  writeFile(multiplayer + "/service.json.bak", older.dump(2));
  writeFile(
      multiplayer + "/seed.json",
      Json({{"version", 1},
            {"accounts", {{{"id", "t1"}, {"is_test", true}}, {{"id", "p1"}}}}})
          .dump(2));
  writeFile(multiplayer + "/identity-v1.json",
            R"({"version": 1, "account_id": "p1"})");
  writeFile(multiplayer + "/primary-session.json", R"({"session": "s"})");
  writeFile(game + "/profile.json",
            R"({"format": "kestrune.local_profile", "version": 2,)"
            R"( "payload": {"profile_name": "Rin"}})");
  writeFile(game + "/profile.json.bak",
            R"({"format": "kestrune.local_profile", "version": 2,)"
            R"( "payload": {"profile_name": "Rin before"}})");
  writeFile(game + "/settings.json", R"({"volume": 0.5})");
  writeFile(game + "/second-settings.json", R"({"volume": 0.25})");

  SaveContents contents;
  // The contents are read back from disk, so the later byte comparisons rest on what was really
  // written. Keys look like "kestrune/multiplayer/service.json".
  for (const auto& entry : fs::recursive_directory_iterator(save_root)) {
    if (entry.is_regular_file())
      contents.files[relative(entry.path(), save_root)] =
          readFile(entry.path().string());
  }
  return contents;
}

// Adds files and removes none, so the save equals `contents` only if it was empty before.
void LaunchSandbox::layOut(const SaveContents& contents) const {
  for (const auto& [name, bytes] : contents.files) {
    const fs::path path = fs::path(save_root) / name;
    fs::create_directories(path.parent_path());
    writeFile(path.string(), bytes);
  }
}

std::vector<std::string> LaunchSandbox::arguments() const {
  return {"--no-ui", "--service-only", "--project",
          project,   "--port",         std::to_string(port.number())};
}

std::map<std::string, std::string> LaunchSandbox::environment() const {
  return {{"PATH", root + "/bin"},
          {"HOME", root + "/home"},
          {"KESTRUNE_USER_DATA", save_root},
          {"GODOT_BIN", engine}};
}

// The constructor makes no "launcher" folder: the program path is passed as argv[0], and nothing
// is executed from it here.
Outcome LaunchSandbox::launch(const std::function<void()>& arm,
                              const std::function<void()>& disarm) const {
  return runLauncherHere(root + "/launcher/kestrune-launcher", arguments(),
                         environment(), arm, disarm);
}

std::string LaunchSandbox::readyLine() const {
  return "Kestrune Beta local profiles ready: ws://127.0.0.1:" +
         std::to_string(port.number()) + ". Saves: " + game + "\n";
}

void LaunchSandbox::stopServices() const {
  const std::string log = multiplayer + "/service.log";
  if (!testing::pathExists(log)) return;
  // Each start line is acted on once: a pid reaped here may be reused.
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    // Lines that are not JSON come back as discarded values and are skipped, as are start lines of
    // another mode.
    const Json start = Json::parse(line, nullptr, false);
    if (!start.is_object() || start.value("engine", "") != "stub" ||
        start.value("mode", "") != "service")
      continue;
    const pid_t pid = start.value("pid", 0);
    // kill and waitpid give 0 and negative numbers a meaning for whole process groups, so such a
    // pid must not reach them.
    if (pid <= 0) continue;
    // A launch run here makes the services this process's children; one
    // run in a child process leaves them to init.
    int status = 0;
    // There are three answers to tell apart: the pid itself means it had already ended and is now
    // reaped, 0 means a child still running, and ECHILD means a process that is not a child of
    // this one.
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid || (waited < 0 && errno != ECHILD)) continue;
    const bool ours = waited == 0;
    if (::kill(pid, SIGTERM) != 0) continue;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      // A child is waited for with waitpid, which also reaps it; any other process can only be
      // watched through gone(). The ten-second limit keeps a service that does not end from
      // hanging the test.
      if (ours ? ::waitpid(pid, &status, WNOHANG) != 0 : gone(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The next launch starts its own service and finds no earlier record.
  std::error_code ignored;
  // With the log gone, a second call, such as the destructor's, finds no old pid to signal.
  fs::remove(log, ignored);
  fs::remove(multiplayer + "/service-process.json", ignored);
}

std::map<std::string, Json> finishedDocuments(const LaunchSandbox& box) {
  std::map<std::string, Json> documents;
  if (!fs::exists(box.save_root)) return documents;
  // The loop holds the iterator itself, since disable_recursion_pending, which keeps it out of the
  // backup folder, is a member of the iterator and not of the entry.
  for (auto it = fs::recursive_directory_iterator(box.save_root);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    if (it->is_directory() && path.string() == box.backups) {
      it.disable_recursion_pending();
      continue;
    }
    // Any other file counts, so a leftover temporary file later shows up in expectSameDocuments as
    // left over.
    if (!it->is_regular_file() || path.extension() == ".log" ||
        path.filename() == "launcher.lock")
      continue;
    const auto value = parsed(path.string());
    // An unreadable document is kept under a placeholder text and not dropped, so it is reported
    // as different from a whole one.
    documents[relative(path, box.save_root)] =
        value ? normalised(*value, box.root) : Json("not a whole document");
  }
  return documents;
}

std::string expectSafeOutput(const LaunchSandbox& box, const Outcome& outcome) {
  if (outcome.status == 0) {
    EXPECT_EQ(outcome.out, box.readyLine());
    EXPECT_EQ(outcome.err, "");
    return "";
  }
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(startsWith(outcome.err, "Kestrune Beta: ")) << outcome.err;
  const auto newline = outcome.err.find('\n');
  // The first newline must be the last character: "Kestrune Beta: x" plus a newline has 17
  // characters, with the newline at 16. For an empty text both sides are npos and this check
  // passes, but the prefix check above has already failed.
  EXPECT_EQ(newline, outcome.err.size() - 1) << "not one line: " << outcome.err;
  return outcome.err.substr(0, newline);
}

void expectNothingLost(const LaunchSandbox& box, const SaveContents& before,
                       const std::map<std::string, Json>& cleaned) {
  const std::string database = "kestrune/multiplayer/service.json";
  const std::string seed = "kestrune/multiplayer/seed.json";
  const auto here = [&](const std::string& name) {
    return box.save_root + "/" + name;
  };
  // `path` holds the bytes `name` had before the launch, or the whole
  // document an uninterrupted launch leaves in its place.
  const auto originalOrCleaned = [&](const std::string& path,
                                     const std::string& name) {
    // Bytes are tried first. The cleaned form can only be compared after parsing and normalising,
    // because it holds times and tokens that differ with each run.
    const std::string bytes = readFile(path);
    if (const auto it = before.files.find(name);
        it != before.files.end() && it->second == bytes)
      return true;
    const auto value = parsed(path);
    const auto expected = cleaned.find(name);
    return value && expected != cleaned.end() &&
           normalised(*value, box.root) == expected->second;
  };

  for (const auto& [name, bytes] : before.files) {
    SCOPED_TRACE(name);
    // ASSERT leaves the whole function, so none of the reads below meets a file that is gone.
    ASSERT_TRUE(testing::pathExists(here(name))) << "gone";
    if (name == database || name == seed) {
      // Whole, and cleaned from the database itself, never from its backup.
      EXPECT_TRUE(originalOrCleaned(here(name), name))
          << "neither as it was nor cleaned";
    } else {
      EXPECT_EQ(readFile(here(name)), bytes) << "changed";
    }
  }

  // Every copy is whole: byte for byte its source, as it was or cleaned.
  std::map<std::string, std::vector<std::string>> folders;
  // `folders` maps each backup folder's full path to the names it holds; the marker check below
  // looks folders up by that same path.
  if (fs::is_directory(box.backups)) {
    for (const auto& folder : fs::directory_iterator(box.backups)) {
      ASSERT_TRUE(folder.is_directory()) << folder.path();
      for (const auto& copy : fs::directory_iterator(folder.path())) {
        const std::string name = copy.path().filename().string();
        // Auxiliary files do not count as copies, so they cannot satisfy a marker below.
        if (fm::isAuxiliaryName(name)) continue;
        folders[folder.path().string()].push_back(name);
        // Copies lie flat in their folder, so the source is found by name, first in the game
        // folder and then in multiplayer: "profile.json" leads to "kestrune/profile.json",
        // "seed.json" to "kestrune/multiplayer/seed.json". This works as long as the two backup
        // lists share no name.
        const std::string from_game = "kestrune/" + name;
        const std::string source = before.files.count(from_game) != 0
                                       ? from_game
                                       : "kestrune/multiplayer/" + name;
        SCOPED_TRACE(copy.path().string());
        if (before.files.count(source) != 0) {
          EXPECT_TRUE(originalOrCleaned(copy.path().string(), source));
        } else {
          // Made by an earlier launch of this save, never rewritten since.
          EXPECT_EQ(readFile(copy.path().string()), readFile(here(source)));
        }
      }
    }
  }

  // A marker's backup folder is there with every copy it is to hold.
  const auto expectBackupFor = [&](const std::string& marker,
                                   bool with_game_settings) {
    // Without a marker the migration is not recorded as done, and an incomplete backup folder is
    // allowed.
    if (!testing::pathExists(here(marker))) return;
    SCOPED_TRACE(marker);
    // Read without normalising, which would blank the very "backup" member needed here.
    const auto value = parsed(here(marker));
    ASSERT_TRUE(value && value->contains("backup")) << "not whole";
    const std::string folder = value->at("backup").get<std::string>();
    ASSERT_TRUE(folders.count(folder) != 0) << "its backup is not there";
    const auto& held = folders[folder];
    const auto expectCopy = [&](const std::string& prefix,
                                const std::string& name) {
      // Only files the save really had are demanded: layOutEarlierBeta writes no
      // "second-session.json", so its absence from the backup is no failure.
      if (before.files.count(prefix + name) == 0) return;
      EXPECT_NE(std::find(held.begin(), held.end(), name), held.end())
          << name << " was not copied";
    };
    for (const auto& name : kBackedUpFromMultiplayer)
      expectCopy("kestrune/multiplayer/", name);
    for (const auto& name : kBackedUpFromGame) expectCopy("kestrune/", name);
    if (with_game_settings) expectCopy("kestrune/", "second-settings.json");
  };
  expectBackupFor("kestrune/multiplayer/local-profiles-v1-migration.json",
                  true);
  expectBackupFor("kestrune/multiplayer/beta-v2-migration.json", false);

  // The database and the seed manifest as they were are still somewhere.
  for (const std::string& name : {database, seed}) {
    const auto it = before.files.find(name);
    if (it == before.files.end()) continue;
    // One place is enough: an untouched original needs no backup, and a cleaned one needs a
    // byte-identical copy in at least one folder.
    bool kept = readFile(here(name)) == it->second;
    for (const auto& [folder, held] : folders) {
      const std::string copy =
          folder + "/" + fs::path(name).filename().string();
      kept =
          kept || (testing::pathExists(copy) && readFile(copy) == it->second);
    }
    EXPECT_TRUE(kept) << name << " as it was is lost";
  }
}

std::string expectSafeOutcome(const LaunchSandbox& box, const Outcome& outcome,
                              const SaveContents& before,
                              const std::map<std::string, Json>& cleaned) {
  std::string line = expectSafeOutput(box, outcome);
  expectNothingLost(box, before, cleaned);
  return line;
}

// Builds one text from the name and normalised content of each entry and hashes it. Folders count
// too, with empty content, so an empty backup folder differs from none. The save root must exist.
std::size_t stateKey(const LaunchSandbox& box) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(box.save_root)) {
    std::string name;
    for (const auto& part : fs::relative(entry.path(), box.save_root)) {
      std::string piece = part.string();
      // The names that hold a time, a pid or a random part.
      if (fm::isAuxiliaryName(piece)) {
        piece = ".aux";
      } else if (entry.path().string().rfind(box.backups + "/", 0) == 0 &&
                 name == "kestrune/beta-backups/") {
        piece = startsWith(piece, "local-profiles-") ? "local-profiles-*" : "*";
      }
      name += piece + "/";
    }
    if (entry.path().extension() == ".log" ||
        entry.path().filename() == "launcher.lock")
      continue;
    std::string content;
    if (entry.is_regular_file()) {
      const auto value = parsed(entry.path().string());
      content = value ? normalised(*value, box.root).dump()
                      : readFile(entry.path().string());
    }
    // A path cannot contain a null character, so it marks clearly where the name ends and the
    // content begins.
    entries.push_back(name + '\0' + content);
  }
  // Directory iteration has no fixed order; without sorting, equal states could give different
  // keys.
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const std::string& entry : entries) all += entry + '\n';
  // std::hash promises equal results only within one run of a program, so the key must not be
  // stored beyond it.
  return std::hash<std::string>()(all);
}

void expectRelaunchFinishes(const LaunchSandbox& box,
                            const SaveContents& before,
                            const std::map<std::string, Json>& cleaned,
                            std::set<std::size_t>* finished_states) {
  // Comes before the key is taken, as it removes the service record, which would otherwise count
  // as part of the state.
  box.stopServices();
  if (finished_states != nullptr) {
    const std::size_t key = stateKey(box);
    if (finished_states->count(key) != 0) return;
    // Entered before the relaunch, so a state whose relaunch fails is reported once and not again
    // for each later fault that leaves it.
    finished_states->insert(key);
  }
  const Outcome again = box.launch();
  EXPECT_EQ(again.status, 0) << again.err;
  expectSafeOutcome(box, again, before, cleaned);
  std::map<std::string, Json> finished = finishedDocuments(box);
  // A run that failed after the database was cleaned leaves none of its
  // synthetic ids for this one to find: its marker lists none.
  const std::string marker = "kestrune/multiplayer/beta-v2-migration.json";
  // Only an empty list is replaced by the expected one. A list with wrong ids is left as it is and
  // fails the comparison below.
  if (const auto it = finished.find(marker);
      it != finished.end() && cleaned.count(marker) != 0 &&
      it->second.value("removed_synthetic_ids", Json()) == Json::array())
    it->second["removed_synthetic_ids"] =
        cleaned.at(marker).at("removed_synthetic_ids");
  expectSameDocuments(finished, cleaned);
  box.stopServices();
}

// Goes through both maps, since missing or changed documents show from the expected side and
// leftovers from the actual side. The failures are not fatal, so one call reports them all.
void expectSameDocuments(const std::map<std::string, Json>& actual,
                         const std::map<std::string, Json>& expected) {
  for (const auto& [name, document] : expected) {
    const auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << name << " is missing";
    } else if (it->second != document) {
      // The first few differences, not two whole databases.
      const Json patch = Json::diff(document, it->second);
      ADD_FAILURE() << name << " differs: "
                    << Json(std::vector<Json>(
                                patch.begin(),
                                patch.begin() + std::min<std::ptrdiff_t>(
                                                    3, std::ssize(patch))))
                           .dump();
    }
  }
  for (const auto& [name, document] : actual) {
    if (expected.count(name) == 0) ADD_FAILURE() << name << " is left over";
  }
}

}  // namespace kestrune::faults
