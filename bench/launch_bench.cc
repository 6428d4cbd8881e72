// Timings of the launch against the stand-in engine, in a throwaway package
// and save tree:
//   - readiness: from the moment the freshly started service listens until
//     the launcher's ready line arrives (the pause between probes bounds it);
//   - reuse: the launcher's whole run with "--service-only" while the
//     service of the save already runs, beside its floor: a program of the
//     same build that only starts and makes one health exchange with that
//     service. The two are sampled in turn, so load on the machine falls on
//     both alike.
// Usage: kestrune-launch-bench [samples]
// KESTRUNE_BENCH_LAUNCHER names another launcher to time in place of the
// build's, such as an installed one; the "lib" folder beside it, where an
// installed launcher finds the libraries it carries, is copied with it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace e2e = kestrune::e2e;

const std::vector<std::string> kServiceOnly = {"--no-ui", "--service-only"};

// Reads standard output up to the end of the first line; the time it came.
Clock::time_point readyLineTime(int out, std::string& text) {
  char buffer[4096];
  while (text.find('\n') == std::string::npos) {
    pollfd p = {out, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(out, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return Clock::now();
}

// The monotonic time the last service in `log` began to listen.
Clock::time_point listeningTime(const std::string& log) {
  const auto at = e2e::listeningTime(log);
  if (!at) {
    std::fprintf(stderr, "no listening line in %s\n", log.c_str());
    std::exit(1);
  }
  return *at;
}

// Prints the figures; returns the median.
double printFigures(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) /
                      static_cast<double>(ms.size());
  const double median = ms[ms.size() / 2];
  std::printf("%-48s n=%zu  min %.1f  median %.1f  mean %.1f  max %.1f ms\n",
              what, ms.size(), ms.front(), median, mean, ms.back());
  return median;
}

double millisecondsSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin)
      .count();
}

// One run of the floor program against the service on `port`, in the same
// way the launcher is started: output on pipes, stdin from /dev/null.
bool probeOnce(int port) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  std::string program = KESTRUNE_HEALTH_PROBE_BINARY;
  std::string port_text = std::to_string(port);
  char* argv[] = {program.data(), port_text.data(), nullptr};
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return false;
  }
  return e2e::collect(pid, out[0], err[0], std::chrono::seconds(60)).status ==
         0;
}

int measure(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  e2e::Sandbox box;
  if (const char* other = std::getenv("KESTRUNE_BENCH_LAUNCHER")) {
    namespace fs = std::filesystem;
    fs::copy_file(other, box.launcher, fs::copy_options::overwrite_existing);
    const fs::path carried = fs::path(other).parent_path() / "lib";
    if (fs::is_directory(carried)) {
      fs::copy(carried, fs::path(box.launcher).parent_path() / "lib",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    std::printf("launcher: %s\n", other);
  }
  const std::string log = box.multiplayer + "/service.log";

  // The service's start-up time is varied so that it begins to listen at
  // every point of the pause between two probes.
  std::vector<double> readiness;
  for (int i = 0; i < samples; ++i) {
    const int delay = 300 + (200 * i) / samples;
    const e2e::Launch s =
        box.launch(kServiceOnly,
                   {{"KESTRUNE_STUB_LISTEN_DELAY_MS", std::to_string(delay)}});
    std::string out;
    const Clock::time_point ready = readyLineTime(s.out, out);
    const e2e::Result rest = e2e::finish(s);
    if (rest.status != 0 || out + rest.out != e2e::readyLine(box)) {
      std::fprintf(stderr, "launch failed: %s%s\n", out.c_str(),
                   rest.err.c_str());
      return 1;
    }
    readiness.push_back(
        std::chrono::duration<double, std::milli>(ready - listeningTime(log))
            .count());
    box.stopService();
  }
  printFigures("listening -> ready line (fresh start)", readiness);

  // One service for every reuse run.
  if (e2e::finish(box.launch(kServiceOnly)).status != 0) {
    std::fprintf(stderr, "the first launch failed\n");
    return 1;
  }
  std::vector<double> reuse;
  std::vector<double> floor;
  for (int i = 0; i < samples; ++i) {
    Clock::time_point begin = Clock::now();
    const e2e::Result r = e2e::finish(box.launch(kServiceOnly));
    reuse.push_back(millisecondsSince(begin));
    if (r.status != 0) {
      std::fprintf(stderr, "reuse launch failed: %s\n", r.err.c_str());
      return 1;
    }
    begin = Clock::now();
    const bool answered = probeOnce(box.port);
    floor.push_back(millisecondsSince(begin));
    if (!answered) {
      std::fprintf(stderr, "the service did not answer the floor's probe\n");
      return 1;
    }
  }
  const double run =
      printFigures("whole run, reuse path, --service-only", reuse);
  const double least =
      printFigures("floor: start a program, one health exchange", floor);
  std::printf("reuse path / floor (medians): %.2f\n", run / least);
  return 0;  // the sandbox stops the service
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return measure(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "launch bench: %s\n", error.what());
    return 1;
  }
}
