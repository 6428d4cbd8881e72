// Measures the first launch of a beta save: the whole launcher run (with
// --service-only, against the stand-in engine) on a save holding only a
// multiplayer database, against its floor, three plain copies of the file
// with fsync (the two backups and the rewrite). Also the launcher's peak
// memory (ru_maxrss) as a multiple of the file, and whether the launch of
// the ledger database succeeds with its address space limited to 600000 KiB
// (ulimit -v 600000). Beside the whole run, its part up to the moment the
// service listens: the launcher's own work (the stand-in starts listening
// within milliseconds), without the readiness wait after it, which lasts up
// to one pause between probes (0.2 s) whatever the save.
//
// Usage: kestrune-first-launch-bench [kinds] [runs]
//   kinds: a comma list of 50, 200 (megabytes of a realistic database),
//   accounts (200,000 small accounts), ledger (1.2 million ledger entries);
//   default all, 3 runs. KESTRUNE_BENCH_LAUNCHER names another launcher
//   binary to measure in place of the built one.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "median.h"
#include "files/file_manager.h"
#include "files/json_document.h"
#include "support/database_generator.h"

namespace {

namespace fs = std::filesystem;
using kestrune::Json;
using Clock = std::chrono::steady_clock;
using kestrune::bench::median;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work` in a child, so that the parent never holds a database.
void inChild(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed: %s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

// A plain copy with fsync, the work a backup or a rewrite cannot go below.
void plainCopy(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) std::abort();
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
    if (!kestrune::fm::writeAll(out, buffer.data(), static_cast<size_t>(n))) {
      std::abort();
    }
  }
  if (::fsync(out) != 0) std::abort();
  ::close(in);
  ::close(out);
}

struct Launch {
  double seconds = 0;
  double before_service = 0;  // until the service listened
  double peak_mb = 0;
  int status = -1;
};

// One first launch of a fresh copy of `source` in `box`.
Launch firstLaunch(const kestrune::e2e::Sandbox& box, const std::string& source,
                   std::optional<rlim_t> address_space_kib = std::nullopt) {
  fs::remove_all(box.game_folder);
  fs::create_directories(box.multiplayer);
  plainCopy(source, box.multiplayer + "/service.json");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct rlimit before {};
  ::getrlimit(RLIMIT_AS, &before);
  if (address_space_kib) {
    struct rlimit limited = before;
    limited.rlim_cur = *address_space_kib * 1024;
    ::setrlimit(RLIMIT_AS, &limited);
  }
  const auto start = Clock::now();
  const pid_t pid = box.start({"--no-ui", "--service-only"}, {}, null, null);
  ::setrlimit(RLIMIT_AS, &before);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Launch launch;
  launch.seconds = since(start);
  if (const auto listening =
          kestrune::e2e::listeningTime(box.multiplayer + "/service.log")) {
    launch.before_service =
        std::chrono::duration<double>(*listening - start).count();
  }
  launch.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  launch.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(null);
  box.stopService();
  return launch;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kinds = {"50", "200", "accounts", "ledger"};
  if (argc > 1) {
    kinds.clear();
    std::istringstream list(argv[1]);
    for (std::string item; std::getline(list, item, ',');)
      kinds.push_back(item);
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  kestrune::e2e::Sandbox box;
  if (const char* other = std::getenv("KESTRUNE_BENCH_LAUNCHER")) {
    fs::copy_file(other, box.launcher, fs::copy_options::overwrite_existing);
  }
  const std::string scratch = box.root + "/bench";
  fs::create_directories(scratch);

  std::printf("%-9s %8s %10s %10s %8s %11s %8s %9s %7s\n", "database",
              "file MB", "launch s", "floor s", "x floor", "to service",
              "x floor", "peak MB", "x file");
  for (const std::string& kind : kinds) {
    const std::string source = scratch + "/source-" + kind + ".json";
    inChild([&] {
      Json database;
      if (kind == "accounts") {
        database = kestrune::testing::generateSmallAccounts(200000);
      } else if (kind == "ledger") {
        database = kestrune::testing::generateLedger(1200000);
      } else {
        database =
            kestrune::testing::generateDatabaseOfSize(std::stoul(kind) << 20);
      }
      kestrune::document::write(source, database);
    });
    const double file_mb =
        static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0);

    std::vector<double> launches;
    std::vector<double> before_service;
    std::vector<double> floors;
    double peak = 0;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      for (int copy = 0; copy < 3; ++copy) {
        plainCopy(source, scratch + "/copy-" + std::to_string(copy));
      }
      floors.push_back(since(start));
      for (int copy = 0; copy < 3; ++copy) {
        fs::remove(scratch + "/copy-" + std::to_string(copy));
      }
      const Launch launch = firstLaunch(box, source);
      if (launch.status != 0) {
        std::fprintf(stderr, "%s: the launch failed with status %d\n",
                     kind.c_str(), launch.status);
        return 1;
      }
      launches.push_back(launch.seconds);
      before_service.push_back(launch.before_service);
      peak = std::max(peak, launch.peak_mb);
    }
    const double floor_s = median(floors);
    const double launch_s = median(launches);
    const double own_s = median(before_service);
    std::printf("%-9s %8.1f %10.3f %10.3f %8.2f %11.3f %8.2f %9.1f %7.2f\n",
                kind.c_str(), file_mb, launch_s, floor_s, launch_s / floor_s,
                own_s, own_s / floor_s, peak, peak / file_mb);
    if (kind == "ledger") {
      const Launch limited = firstLaunch(box, source, 600000);
      std::printf("%-9s %8.1f %10.3f  under ulimit -v 600000: %s\n", "",
                  file_mb, limited.seconds,
                  limited.status == 0 ? "launched" : "FAILED");
    }
    std::fflush(stdout);
    fs::remove(source);
  }
  return 0;
}
