// A stand-in for the game engine, for trying the launcher without the game.
// As a client it writes its arguments and KESTRUNE_ variables to its output.
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  std::printf("stub engine:");
  for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
  std::printf("\n");
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KESTRUNE_", 9) == 0) std::printf("env %s\n", *e);
  }
  return 0;
}
