// Times one copy of a save file as the backups make it (auxiliary name,
// flush, rename): through the kernel as copyItem does, and through the plain
// read and write loop it falls back to, beside the floor of writing the same
// bytes from memory to a new file and flushing it. The runs of the three
// take turns; medians are printed.
//
// Usage: kestrune-copy-bench [megabytes] [runs]   (default 50 7)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files/file_manager.h"
#include "median.h"
#include "support/copy.h"

namespace {

using kestrune::bench::median;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()>& work) {
  const Clock::time_point begin = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

void writeAndFlush(const std::string& path, const std::string& bytes) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  if (done != bytes.size() || !flushed) {
    throw std::runtime_error("cannot write " + path);
  }
}

int measure(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::max(1L, std::atol(argv[1])) : 50;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  std::string pattern =
      (fs::temp_directory_path() / "kestrune-copy-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder");
  }
  const fs::path folder = pattern;
  std::string bytes(static_cast<size_t>(megabytes) << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>("{\"a\": 1,\n}"[i % 10]);
  }
  const std::string source = (folder / "database.json").string();
  writeAndFlush(source, bytes);
  const std::string copy = (folder / "copy.json").string();

  std::vector<double> kernel;
  std::vector<double> loop;
  std::vector<double> floor;
  for (int run = 0; run < runs; ++run) {
    kernel.push_back(
        secondsOf([&] { kestrune::testing::copyItem(source, copy); }));
    fs::remove(copy);
    loop.push_back(secondsOf([&] {
      kestrune::testing::LimitedKernelCopy loop_only(0);
      const kestrune::fm::ScopedFileSystem installed(loop_only);
      kestrune::testing::copyItem(source, copy);
    }));
    fs::remove(copy);
    floor.push_back(secondsOf([&] { writeAndFlush(copy, bytes); }));
    fs::remove(copy);
  }
  fs::remove_all(folder);

  const double least = median(floor);
  std::printf("copy of %ld MB, median of %d runs, on %s\n", megabytes, runs,
              folder.parent_path().c_str());
  std::printf("  %-44s %7.3f s\n", "floor: write from memory, fsync", least);
  std::printf("  %-44s %7.3f s  %.2f x floor\n", "copy through the kernel",
              median(kernel), median(kernel) / least);
  std::printf("  %-44s %7.3f s  %.2f x floor\n", "copy through read and write",
              median(loop), median(loop) / least);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return measure(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "copy bench: %s\n", error.what());
    return 1;
  }
}
