// The launcher's own log, "launcher.log" in the multiplayer folder: for each
// launch a line with the time, the version, the pid and the arguments, one
// line per step as it ends (its outcome, how long it took and what it did),
// and the ready line or the failure line exactly as printed.
//
// The lines are kept in memory and written at the end of the launch in one
// write, under the launcher lock: a launch that reuses the service pays one
// open and one write for its log, and the lines of two launches never mix.
// Nothing here throws: a log that cannot be kept or written never stops a
// launch and never changes what it prints.
#ifndef KESTRUNE_LAUNCHER_LAUNCH_LOG_H_
#define KESTRUNE_LAUNCHER_LAUNCH_LOG_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kestrune {

// `time` in UTC as ISO 8601 with milliseconds: "2027-01-02T18:52:14.123Z".
std::string isoTimeMillis(std::chrono::system_clock::time_point time);

class LaunchLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts with the launch's line: the time now, the version, this
  // process's pid and the arguments, each quoted with its control
  // characters escaped.
  explicit LaunchLog(const Context& ctx) noexcept;

  // One step of the launch, timed from here until it ends. A step that
  // ends by a failure (its guard goes out of scope while the failure is
  // thrown) is logged as failed.
  class Step {
   public:
    Step(LaunchLog& log, const char* name) noexcept
        : log_(log), name_(name), start_(Clock::now()) {}
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // The step succeeded; `facts` says what it did, for a person to read
    // (control characters are escaped).
    void done(std::string_view facts = {}) noexcept;

   private:
    void end(std::string_view outcome, std::string_view facts) noexcept;

    LaunchLog& log_;
    const char* name_;
    Clock::time_point start_;
    bool ended_ = false;
  };

  // A line exactly as the launch printed it (the ready line).
  void printed(std::string_view line) noexcept;
  // The failure line for `failure`, exactly as the report prints it.
  void failed(const std::exception_ptr& failure) noexcept;

  // Appends every line to the log at `path` in one write, through the file
  // layer's log opening: created 0600, rotated at its limit, refused when a
  // link, a pipe or a second name lies there. Any failure is dropped.
  void writeTo(const std::string& path) noexcept;

  // The lines kept so far.
  const std::string& text() const { return lines_; }

 private:
  void add(std::string_view line) noexcept;

  std::string lines_;
  std::size_t lost_ = 0;  // lines there was no memory to keep
  pid_t pid_;
};

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_LAUNCH_LOG_H_
