// Timings of the launch against the stand-in engine, in a throwaway package
// and save tree:
//   - readiness: from the moment the freshly started service listens until
//     the launcher's ready line arrives (the pause between probes bounds it);
//   - reuse: the launcher's whole run with "--service-only" while the
//     service of the save already runs.
// Usage: kestrune-launch-bench [samples]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  const std::string text = e2e::readFile(log);
  const std::string marker = "listening on ";
  const size_t line = text.rfind(marker);
  const size_t at = text.find(" at ", line);
  if (line == std::string::npos || at == std::string::npos) {
    std::fprintf(stderr, "no listening line in %s\n", log.c_str());
    std::exit(1);
  }
  const long long ns = std::atoll(text.c_str() + at + 4);
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

void printFigures(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) /
                      static_cast<double>(ms.size());
  std::printf("%-48s n=%zu  min %.1f  median %.1f  mean %.1f  max %.1f ms\n",
              what, ms.size(), ms.front(), ms[ms.size() / 2], mean, ms.back());
}

int measure(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  e2e::Sandbox box;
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
  for (int i = 0; i < samples; ++i) {
    const Clock::time_point begin = Clock::now();
    const e2e::Result r = e2e::finish(box.launch(kServiceOnly));
    const Clock::time_point end = Clock::now();
    if (r.status != 0) {
      std::fprintf(stderr, "reuse launch failed: %s\n", r.err.c_str());
      return 1;
    }
    reuse.push_back(
        std::chrono::duration<double, std::milli>(end - begin).count());
  }
  printFigures("whole run, reuse path, --service-only", reuse);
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
