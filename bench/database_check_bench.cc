// Measures the database check a launch runs before starting the service,
// beside its floor, on databases of three kinds: the check on simdjson
// (the file read whole), the same over a mapping of the file instead (the
// trade the check did not take: a file cut short under a mapping faults),
// the streaming check it falls back to, and the floor, a plain read of the
// file. Each mode runs in a fresh child process, so its peak memory is its
// own; times are medians of the runs, all in one run of this program.
//
// Usage: kestrune-database-check-bench [runs] [kind...]
//   kind: a size in MB (a realistic database of about that size) or
//   "small" (200,000 small accounts). Default: 5 runs of 50 200 small.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "median.h"
#include "save/database_check.h"
#include "save/database_stream_check.h"
#include "files/json_document.h"
#include "support/database_generator.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSmallAccounts = 200000;

// The database of `kind`, built in a child process so that this one never
// holds the tree.
void generate(const std::string& path, const std::string& kind) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      kestrune::document::write(
          path,
          kind == "small"
              ? kestrune::testing::generateSmallAccounts(kSmallAccounts)
              : kestrune::testing::generateDatabaseOfSize(
                    static_cast<std::size_t>(std::atol(kind.c_str())) << 20));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "generating %s failed: %s\n", path.c_str(),
                   error.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "no database generated\n");
    std::exit(1);
  }
}

// The floor: every byte of the file read once, as `cat` would.
bool plainRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(1 << 20);
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
  }
  ::close(fd);
  return n == 0;
}

// The check's own parse over a read-only mapping of the file, followed by
// zero pages for simdjson's padding.
bool mappedCheck(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) std::exit(2);
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::size_t span = size + simdjson::SIMDJSON_PADDING;
  void* region =
      ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED ||
      ::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) ==
          MAP_FAILED) {
    std::exit(2);
  }
  ::close(fd);
  const auto verdict =
      kestrune::usableDatabaseText(simdjson::padded_string_view(
          static_cast<const char*>(region), size, span));
  ::munmap(region, span);
  return verdict.value_or(false);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Child side: runs `mode` on `path` `runs` times; prints the verdict and
// each time.
int measure(const std::string& mode, const std::string& path, int runs) {
  bool verdict = true;  // "idle": the process's own baseline
  std::string times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (mode == "floor") {
      verdict = plainRead(path);
    } else if (mode == "stream") {
      verdict = kestrune::isValidDatabaseStream(path);
    } else if (mode == "check") {
      verdict = kestrune::isValidDatabaseFile(path);
    } else if (mode == "mapped") {
      verdict = mappedCheck(path);
    }
    times.push_back(' ');
    times.append(
        std::to_string(seconds(std::chrono::steady_clock::now() - start)));
  }
  std::printf("%d%s\n", verdict ? 1 : 0, times.c_str());
  return 0;
}

struct Sample {
  double median = 0;
  bool usable = false;
  long peak_kib = 0;
};

// Parent side: the measurement in a fresh process, with that process's peak
// resident size from the kernel.
Sample run(const std::string& self, const std::string& mode,
           const std::string& path, int runs) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    const std::string runs_text = std::to_string(runs);
    ::execl(self.c_str(), self.c_str(), "--measure", mode.c_str(), path.c_str(),
            runs_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::istringstream in(text);
  int usable = 0;
  std::vector<double> times;
  in >> usable;
  for (double t = 0; in >> t;) times.push_back(t);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      times.size() != static_cast<std::size_t>(runs)) {
    std::fprintf(stderr, "measurement %s failed\n", mode.c_str());
    std::exit(1);
  }
  Sample sample;
  sample.median = kestrune::bench::median(std::move(times));
  sample.usable = usable != 0;
  sample.peak_kib = usage.ru_maxrss;
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--measure") {
    return measure(argv[2], argv[3], std::atoi(argv[4]));
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> kinds(argv + std::min(argc, 2), argv + argc);
  if (kinds.empty()) kinds = {"50", "200", "small"};
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  const fs::path folder = fs::temp_directory_path() /
                          ("kestrune-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const Sample idle = run(self, "idle", "/dev/null", 1);
  std::printf(
      "median of %d runs; peak is the resident peak above an idle "
      "process (%.1f MiB)\n",
      runs, static_cast<double>(idle.peak_kib) / 1024);
  std::printf("%-7s %9s %-7s %9s %9s %10s %7s\n", "kind", "size MiB", "mode",
              "median s", "x floor", "peak MiB", "usable");
  for (const std::string& kind : kinds) {
    const std::string path = (folder / "service.json").string();
    generate(path, kind);
    const double mib = static_cast<double>(fs::file_size(path)) / (1 << 20);
    const Sample floor = run(self, "floor", path, runs);
    const Sample stream = run(self, "stream", path, runs);
    const Sample check = run(self, "check", path, runs);
    const Sample mapped = run(self, "mapped", path, runs);
    for (const auto& [mode, s] : {std::pair{"floor", floor},
                                  {"stream", stream},
                                  {"check", check},
                                  {"mapped", mapped}}) {
      std::printf("%-7s %9.1f %-7s %9.3f %9.2f %10.1f %7s\n", kind.c_str(), mib,
                  mode, s.median, s.median / floor.median,
                  static_cast<double>(s.peak_kib - idle.peak_kib) / 1024,
                  s.usable ? "yes" : "no");
    }
    std::printf("%-7s check is %.2f times faster than the streaming check\n",
                kind.c_str(), stream.median / check.median);
  }
  fs::remove_all(folder);
  return 0;
}
