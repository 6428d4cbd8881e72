#include "launcher/launch_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/unicode.h"
#include "files/file_manager.h"
#include "launcher/report.h"
#include "launcher/usage.h"

namespace kestrune {

std::string isoTimeMillis(std::chrono::system_clock::time_point time) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto since = duration_cast<milliseconds>(time.time_since_epoch());
  // Floor division, so that a time before 1970 still has its own second.
  auto seconds = since.count() / 1000;
  auto millis = since.count() % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  char text[40];
  if (::gmtime_r(&whole, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
    return "(no time)";
  }
  char fraction[8];
  // Sized for the longest text it can take: the count says nothing new.
  (void)std::snprintf(fraction, sizeof fraction, ".%03dZ",
                      static_cast<int>(millis));
  return std::string(text) + fraction;
}

LaunchLog::LaunchLog(const Context& ctx) noexcept : pid_(::getpid()) {
  try {
    std::string line = versionLine() + ", arguments:";
    if (ctx.args.empty()) line += " none";
    for (const std::string& argument : ctx.args) {
      line += " \"" + printable(argument) + "\"";
    }
    add(line);
  } catch (...) {
    ++lost_;  // no memory for it: the launch goes on without
  }
}

void LaunchLog::add(std::string_view line) noexcept {
  try {
    lines_ += isoTimeMillis(std::chrono::system_clock::now());
    lines_ += " [" + std::to_string(pid_) + "] ";
    lines_ += line;
    lines_ += '\n';
  } catch (...) {
    ++lost_;
  }
}

LaunchLog::Step::~Step() {
  if (!ended_) end("failed", {});
}

void LaunchLog::Step::done(std::string_view facts) noexcept {
  end("done", facts);
}

void LaunchLog::Step::end(std::string_view outcome,
                          std::string_view facts) noexcept {
  ended_ = true;
  try {
    const std::chrono::duration<double, std::milli> took =
        Clock::now() - start_;
    char duration[48];
    (void)std::snprintf(duration, sizeof duration, " in %.1f ms", took.count());
    std::string line = std::string(name_) + ": ";
    line += outcome;
    line += duration;
    if (!facts.empty()) line += "; " + printable(facts);
    log_.add(line);
  } catch (...) {
    ++log_.lost_;
  }
}

void LaunchLog::printed(std::string_view line) noexcept { add(line); }

void LaunchLog::failed(const std::exception_ptr& failure) noexcept {
  try {
    add(failureLine(failure));
  } catch (...) {
    ++lost_;
  }
}

void LaunchLog::writeTo(const std::string& path) noexcept {
  try {
    if (lost_ != 0) {
      add(std::to_string(lost_) +
          " lines of this launch were lost: there was no memory for them");
    }
    if (lines_.empty()) return;
    const fm::Descriptor out = fm::openLog(path);
    // One write: lines_ is whole, and O_APPEND puts it after what is there.
    // A short or failed write loses the rest of this launch's lines only.
    (void)fm::writeAll(out.get(), lines_.data(), lines_.size());
  } catch (...) {
    // A log that cannot be opened (a folder, a pipe or a link in its place,
    // a full disk, no memory) is not worth a launch: the launch's own lines
    // on standard output and the error stream are what counts.
  }
}

}  // namespace kestrune
