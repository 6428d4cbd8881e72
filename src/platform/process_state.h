// Process-wide state the launcher sets up before anything else: standard
// descriptors that are surely open, no death by a pipe nobody reads, and
// signals that ask the launch to stop instead of killing it mid-write.
// POSIX, the same on macOS and Linux.
#ifndef KESTRUNE_PLATFORM_PROCESS_STATE_H_
#define KESTRUNE_PLATFORM_PROCESS_STATE_H_

#include <chrono>

namespace kestrune::platform {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes one of their numbers (and the ready line
// never lands in the lock file). Fails with the platform's error when
// /dev/null cannot be opened.
void openStandardDescriptors();

// A write to a pipe that nobody reads fails instead of ending the launcher.
// Children still start with every signal at its default (spawnChild).
void ignoreBrokenPipes();

// A write beyond the file-size limit (RLIMIT_FSIZE) fails with EFBIG, which
// the launch reports naming the file, instead of SIGXFSZ killing the
// launcher with an auxiliary file left behind. Children start with the
// signal at its default again (spawnChild).
void ignoreFileSizeLimit();

// From here on SIGINT, SIGTERM and SIGHUP only note that the launch is to
// stop; the launch ends at its next safe point (stopIfInterrupted). Calls
// that the handler interrupts are restarted, so a write in progress
// finishes. Fails with the platform's error.
void catchInterruptions();

// The first of those signals that arrived, or 0.
int interruption();

// Fails with ErrorKind::kInterrupted when one of those signals has arrived.
void stopIfInterrupted();

// Sleeps for `duration`, waking at once when one of those signals arrives.
// Returns false when it was woken so. Without catchInterruptions it is a
// plain sleep.
bool pauseUnlessInterrupted(std::chrono::milliseconds duration);

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_PROCESS_STATE_H_
