// Measures the database check a launch runs before starting the service
// against a full read of the same file: time, and peak memory of a process
// that does nothing else. Each measurement runs in a fresh child process so
// the peak of one never hides in another's.
//
// Usage: kestrune-database-check-bench [megabytes] [runs]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "save/database.h"
#include "save/database_check.h"
#include "store/json_document.h"
#include "support/database_generator.h"

namespace {

using kestrune::Json;
namespace fs = std::filesystem;

// A save's database of about `megabytes`, as the tests and the cleanup
// benchmark make it. It is built in a child process, so that this one never
// holds the tree.
void generate(const std::string& path, std::size_t megabytes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      kestrune::document::write(
          path, kestrune::testing::generateDatabaseOfSize(megabytes << 20));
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

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Child side: runs `mode` on `path` `runs` times and prints the best time.
int measure(const std::string& mode, const std::string& path, int runs) {
  double best = 1e300;
  bool verdict = false;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (mode == "read") {
      verdict = kestrune::isValidDatabase(kestrune::document::read(path));
    } else if (mode == "check") {
      verdict = kestrune::isValidDatabaseFile(path);
    } else {
      verdict = true;  // "idle": the process's own baseline
    }
    best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
  }
  std::printf("%.6f %d\n", best, verdict ? 1 : 0);
  return 0;
}

struct Sample {
  double seconds = 0;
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
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Sample sample;
  int usable = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %d", &sample.seconds, &usable) != 2) {
    std::fprintf(stderr, "measurement %s failed\n", mode.c_str());
    std::exit(1);
  }
  sample.usable = usable != 0;
  sample.peak_kib = usage.ru_maxrss;
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--measure") {
    return measure(argv[2], argv[3], std::atoi(argv[4]));
  }
  const std::size_t megabytes =
      argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 150;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  const fs::path folder = fs::temp_directory_path() /
                          ("kestrune-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::printf("%-6s %10s %6s %10s %12s %8s\n", "file", "size MiB", "mode",
              "best s", "peak RSS MiB", "usable");
  const Sample idle = run(self, "idle", "/dev/null", 1);
  for (const std::size_t size : {megabytes / 8, megabytes}) {
    const std::string path = (folder / "service.json").string();
    generate(path, size);
    const double mib = static_cast<double>(fs::file_size(path)) / (1 << 20);
    const Sample read = run(self, "read", path, runs);
    const Sample check = run(self, "check", path, runs);
    for (const auto& [mode, s] : {std::pair{"read", read}, {"check", check}}) {
      std::printf("%-6zu %10.1f %6s %10.3f %12.1f %8s\n", size, mib, mode,
                  s.seconds, static_cast<double>(s.peak_kib) / 1024,
                  s.usable ? "yes" : "no");
    }
    std::printf("check/read time %.2f; check peak above idle %.1f MiB\n",
                check.seconds / read.seconds,
                static_cast<double>(check.peak_kib - idle.peak_kib) / 1024);
  }
  std::printf("idle process peak RSS %.1f MiB\n",
              static_cast<double>(idle.peak_kib) / 1024);
  fs::remove_all(folder);
  return 0;
}
