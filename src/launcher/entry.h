// The launcher's whole run, from the first allocation to the exit status,
// callable from a test as well as from main.
#ifndef KESTRUNE_LAUNCHER_ENTRY_H_
#define KESTRUNE_LAUNCHER_ENTRY_H_

namespace kestrune {

struct LaunchBounds;

// Answers a question (--help, --version, --status) or runs the launch
// sequence with these arguments and this environment, waiting within
// `bounds`; returns the exit status. Every failure, including one in
// building the context it runs with, becomes the one-line report and status
// 1; an option mistyped at a terminal gets status 2.
int runLauncher(int argc, const char* const* argv, const char* const* envp,
                const LaunchBounds& bounds) noexcept;
// The same at the player's bounds.
int runLauncher(int argc, const char* const* argv,
                const char* const* envp) noexcept;

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_ENTRY_H_
