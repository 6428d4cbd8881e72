// The Kestrune Beta launcher: runs the launch sequence once and exits, leaving
// the local profile service and the game clients running.
//
// Its output goes through the C library's streams alone: a translation unit
// that includes <iostream> makes every start set up the standard C++ streams
// and their locale first, which is a good part of a quick run's time.
#include <unistd.h>

#include "launcher/entry.h"

// glibc's <unistd.h> declares it; the one of macOS does not.
#if !defined(__GLIBC__)
extern char** environ;
#endif

int main(int argc, char** argv) {
  return kestrune::runLauncher(argc, argv, environ);
}
