// Measures the synthetic-account cleanup against its floor: a plain read,
// parse, serialise and atomic write of the same database with the same JSON
// library. Every measurement runs in a fresh child process, so each peak
// memory figure (ru_maxrss of that child) is its own. After the sizes come
// databases made only of keys that a careless prefix match turns quadratic.
//
// Usage: kestrune-cleanup-bench [megabytes,...] [runs]   (default 5,50,200 3)
// A size list of 0 runs only the key cases.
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

#include "migration/cleanup.h"
#include "save/database.h"
#include "store/file_manager.h"
#include "store/json_document.h"
#include "support/database_generator.h"

namespace {

namespace fs = std::filesystem;
using kestrune::Json;

struct Sample {
  double seconds = 0;
  double peak_mb = 0;
  long detail = 0;  // what the child reports besides its time
};

// Runs `work` in a child; it returns a number to report beside its time.
Sample measure(const std::function<long()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int status = 0;
    try {
      const auto start = std::chrono::steady_clock::now();
      const long detail = work();
      const double seconds = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      const std::string line =
          std::to_string(seconds) + " " + std::to_string(detail) + "\n";
      if (!kestrune::fm::writeAll(pipe_fds[1], line.data(), line.size())) {
        status = 2;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "measurement failed: %s\n", e.what());
      status = 1;
    }
    ::_exit(status);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  Sample sample;
  std::istringstream(text) >> sample.seconds >> sample.detail;
  sample.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A save tree holding only the database, as a fresh copy of `source`.
struct Save {
  std::string game;
  std::string multiplayer;
  std::string store;
  std::string profile;
};

Save freshSave(const std::string& root, const std::string& source) {
  Save save;
  save.game = root + "/kestrune";
  save.multiplayer = save.game + "/multiplayer";
  save.store = save.multiplayer + "/service.json";
  save.profile = save.game + "/profile.json";
  fs::remove_all(save.game);
  fs::create_directories(save.multiplayer);
  fs::copy_file(source, save.store);
  return save;
}

// A database whose one operation key is a million colons and an "x", beside
// a synthetic account `id`: every colon of the key ends a candidate prefix.
Json colonKeyDatabase(const std::string& id) {
  return {{"version", 1},
          {"accounts", {{id, {{"is_test", true}}}}},
          {"operations", {{std::string(1000000, ':') + "x", Json::object()}}}};
}

void measureKeyCases(int runs) {
  struct Case {
    const char* name;
    std::string id;
  };
  const Case cases[] = {
      {"1M colons, id s1", "s1"},
      // An id that matches the first 100k colons and then differs.
      {"1M colons, id 100k colons+y", std::string(100000, ':') + "y"},
  };
  std::printf("\n%-30s %9s %10s\n", "operation key case", "median s",
              "peak MB");
  for (const Case& c : cases) {
    std::vector<double> times;
    double peak = 0;
    long kept = 0;
    for (int run = 0; run < runs; ++run) {
      const Sample sample = measure([&] {
        Json database = colonKeyDatabase(c.id);
        kestrune::removeSyntheticAccounts(database);
        return static_cast<long>(database["operations"].size());
      });
      times.push_back(sample.seconds);
      peak = std::max(peak, sample.peak_mb);
      kept = sample.detail;
    }
    std::printf("%-30s %9.3f %10.1f  (operations kept: %ld)\n", c.name,
                median(times), peak, kept);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {5, 50, 200};
  if (argc > 1) {
    sizes.clear();
    std::istringstream list(argv[1]);
    for (std::string item; std::getline(list, item, ',');) {
      if (const std::size_t megabytes = std::stoul(item); megabytes > 0) {
        sizes.push_back(megabytes);
      }
    }
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string root =
      (fs::temp_directory_path() /
       ("kestrune-cleanup-bench-" + std::to_string(::getpid())))
          .string();
  fs::create_directories(root);

  if (!sizes.empty()) {
    std::printf("%8s %9s  %-22s %9s %9s %10s %8s %8s\n", "target", "file MB",
                "measure", "median s", "x floor", "peak MB", "x file",
                "x floor");
  }
  for (const std::size_t megabytes : sizes) {
    const std::string source =
        root + "/source-" + std::to_string(megabytes) + ".json";
    const Sample made = measure([&] {
      const Json database =
          kestrune::testing::generateDatabaseOfSize(megabytes << 20);
      kestrune::document::write(source, database);
      return static_cast<long>(database["accounts"].size());
    });
    const double file_mb =
        static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0);

    struct Mode {
      const char* name;
      std::function<long(const Save&)> work;
    };
    const Mode modes[] = {
        {"floor: read + write",
         [](const Save& save) {
           const Json database = kestrune::document::read(save.store);
           kestrune::document::write(save.store, database);
           return 0L;
         }},
        {"clean: read+edit+write",
         [](const Save& save) {
           Json database = kestrune::readDatabase(save.store);
           const auto removed = kestrune::removeSyntheticAccounts(database);
           kestrune::document::write(save.store, database);
           return static_cast<long>(removed.size());
         }},
        {"backupAndClean",
         [](const Save& save) {
           kestrune::backupAndClean(save.multiplayer, save.profile);
           const Json marker = kestrune::document::read(
               save.multiplayer + "/" + kestrune::kSyntheticCleanupMarker);
           return static_cast<long>(marker["removed_synthetic_ids"].size());
         }},
    };
    std::vector<std::vector<double>> times(std::size(modes));
    std::vector<double> peaks(std::size(modes), 0);
    std::vector<long> details(std::size(modes), 0);
    for (int run = 0; run < runs; ++run) {
      for (std::size_t m = 0; m < std::size(modes); ++m) {
        const Save save = freshSave(root + "/save", source);
        const Sample sample = measure([&] { return modes[m].work(save); });
        times[m].push_back(sample.seconds);
        peaks[m] = std::max(peaks[m], sample.peak_mb);
        details[m] = sample.detail;
      }
    }
    const double floor_time = median(times[0]);
    for (std::size_t m = 0; m < std::size(modes); ++m) {
      std::printf("%8zu %9.1f  %-22s %9.3f %9.2f %10.1f %8.2f %8.2f\n",
                  megabytes, file_mb, modes[m].name, median(times[m]),
                  median(times[m]) / floor_time, peaks[m], peaks[m] / file_mb,
                  peaks[m] / peaks[0]);
    }
    std::printf("%8s %9s  accounts %ld, removed %ld, generated in %.1f s\n", "",
                "", made.detail, details[2], made.seconds);
    std::fflush(stdout);
  }
  measureKeyCases(runs);
  fs::remove_all(root);
  return 0;
}
