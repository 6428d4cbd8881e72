// Measures the synthetic-account cleanup against its floor, a plain copy of
// the database with fsync, on a realistic database of each size given, on
// 200,000 small accounts and on 1.2 million small ledger entries: the
// cleanup planned over the parsed text, the tree-based cleanup it replaced,
// and the whole step (its backup copies included). Every measurement runs
// in a fresh child process, so each peak memory figure (ru_maxrss of that
// child) is its own, shown as a multiple of the file. Each database is also
// checked: the planned cleanup writes the tree-based one's text, and beside
// the library's own text that the launcher wrote before it differs only in
// doubles the library did not write in their shortest form. After the
// databases come ones made only of keys that a careless prefix match turns
// quadratic.
//
// Usage: kestrune-cleanup-bench [kinds] [runs]   (default
// 50,200,accounts,ledger 3) A kind is a size in megabytes, "accounts" or
// "ledger"; a list of 0 runs only the key cases.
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

#include "files/file_manager.h"
#include "files/json_document.h"
#include "median.h"
#include "migration/cleanup.h"
#include "migration/cleanup_plan.h"
#include "migration/settlement.h"
#include "save/database.h"
#include "support/database_generator.h"
#include "support/database_oracle.h"
#include "support/tree_cleanup.h"

namespace {

using kestrune::bench::median;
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
        kestrune::testing::removeSyntheticAccounts(database);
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

// A plain copy with fsync: what a rewrite of the file cannot go below.
void plainCopy(const std::string& from, const std::string& to) {
  const kestrune::fm::Descriptor in = kestrune::fm::openForReading(from);
  std::string aux;
  kestrune::fm::Descriptor out = kestrune::fm::createAuxiliary(to, aux);
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = ::read(in.get(), buffer.data(), buffer.size())) > 0;) {
    if (!kestrune::fm::writeAll(out.get(), buffer.data(),
                                static_cast<size_t>(n))) {
      std::abort();
    }
  }
  if (::fsync(out.get()) != 0 || ::rename(aux.c_str(), to.c_str()) != 0) {
    std::abort();
  }
}

// The planned cleanup of the file at `path`, written back in place.
long plannedCleanup(const std::string& path, double now) {
  const kestrune::fm::Descriptor file = kestrune::fm::openForReading(path);
  kestrune::CleanupPlan plan(
      kestrune::fm::readPadded(file, path, kestrune::kCleanupPadding));
  if (plan.usability() != kestrune::CleanupPlan::Usability::kUsable)
    std::abort();
  const auto removed = plan.plan(now);
  kestrune::document::writeStreamed(
      path, [&plan](kestrune::JsonWriter& out) { plan.write(out); });
  return static_cast<long>(removed.size());
}

// Whether the planned cleanup writes the tree-based one's text, and how
// many lines of it differ from the library's own text, counting those that
// differ in anything but how a double is written.
struct Identity {
  bool same_as_tree = false;
  long double_lines = 0;  // the same double, written shorter
  long other_lines = 0;
};

Identity checkIdentity(const std::string& source, const std::string& root) {
  constexpr double kNow = 1765000000.125;
  const std::string planned = root + "/identity-planned.json";
  fs::copy_file(source, planned, fs::copy_options::overwrite_existing);
  plannedCleanup(planned, kNow);
  Json tree = kestrune::document::read(source);
  kestrune::testing::removeSyntheticAccounts(tree, kNow);
  kestrune::JsonWriter out;
  out.value(tree);
  out.finish();
  const std::string ours = out.text();
  const std::string library = tree.dump(2) + "\n";
  tree = Json();
  const std::string written(
      kestrune::fm::readPadded(kestrune::fm::openForReading(planned), planned,
                               0)
          .text());
  fs::remove(planned);
  Identity identity;
  identity.same_as_tree = written == ours;
  std::istringstream a(written);
  std::istringstream b(library);
  for (std::string x, y; std::getline(a, x) && std::getline(b, y);) {
    if (x == y) continue;
    // `"key": 1.2345,` against `"key": 1.23450000001,`: the same key, and
    // numbers that read back as the same double.
    const auto colon_x = x.rfind(": ");
    const auto colon_y = y.rfind(": ");
    const auto start_x =
        colon_x == std::string::npos ? x.find_first_not_of(' ') : colon_x + 2;
    const auto start_y =
        colon_y == std::string::npos ? y.find_first_not_of(' ') : colon_y + 2;
    bool same_double = x.substr(0, start_x) == y.substr(0, start_y);
    if (same_double) {
      try {
        same_double =
            std::stod(x.substr(start_x)) == std::stod(y.substr(start_y));
      } catch (const std::exception&) {
        same_double = false;
      }
    }
    ++(same_double ? identity.double_lines : identity.other_lines);
  }
  return identity;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kinds = {"50", "200", "accounts", "ledger"};
  if (argc > 1) {
    kinds.clear();
    std::istringstream list(argv[1]);
    for (std::string item; std::getline(list, item, ',');) {
      if (item != "0") kinds.push_back(item);
    }
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string root =
      (fs::temp_directory_path() /
       ("kestrune-cleanup-bench-" + std::to_string(::getpid())))
          .string();
  fs::create_directories(root);

  if (!kinds.empty()) {
    std::printf("%-9s %8s  %-24s %9s %8s %9s %7s\n", "database", "file MB",
                "measure", "median s", "x floor", "peak MB", "x file");
  }
  for (const std::string& kind : kinds) {
    const std::string source = root + "/source-" + kind + ".json";
    const Sample made = measure([&] {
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
      return static_cast<long>(database["accounts"].size());
    });
    const double file_mb =
        static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0);

    struct Mode {
      const char* name;
      std::function<long(const Save&)> work;
    };
    const Mode modes[] = {
        {"floor: copy + fsync",
         [&source](const Save& save) {
           plainCopy(source, save.store + ".copy");
           return 0L;
         }},
        {"planned: read+plan+write",
         [](const Save& save) {
           return plannedCleanup(save.store, kestrune::settlementTime());
         }},
        {"tree: read+edit+write",
         [](const Save& save) {
           Json database = kestrune::testing::readDatabase(save.store);
           const auto removed =
               kestrune::testing::removeSyntheticAccounts(database);
           kestrune::document::write(save.store, database);
           return static_cast<long>(removed.size());
         }},
        {"backupAndClean (+copy)",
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
      std::printf("%-9s %8.1f  %-24s %9.3f %8.2f %9.1f %7.2f\n", kind.c_str(),
                  file_mb, modes[m].name, median(times[m]),
                  median(times[m]) / floor_time, peaks[m], peaks[m] / file_mb);
    }
    std::fflush(stdout);  // nothing of it is printed again by the child
    Identity identity;
    measure([&] {
      identity = checkIdentity(source, root);
      // Reported through the detail: 1 when the same as the tree's text.
      std::printf(
          "%-9s %8s  planned text %s the tree's; beside the "
          "library's text: %ld lines with a shorter double, %ld "
          "other lines\n",
          "", "", identity.same_as_tree ? "is" : "IS NOT",
          identity.double_lines, identity.other_lines);
      std::fflush(stdout);
      return 0L;
    });
    std::printf("%-9s %8s  accounts %ld, removed %ld, generated in %.1f s\n",
                "", "", made.detail, details[1], made.seconds);
    std::fflush(stdout);
    fs::remove(source);
  }
  measureKeyCases(runs);
  fs::remove_all(root);
  return 0;
}
