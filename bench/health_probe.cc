// The floor of the reuse path: a program of the same build that does nothing
// but start and make one health exchange with the service on the port.
// Usage: kestrune-health-probe PORT; exits 0 when the service answered.
#include <cstdlib>

#include "service/health.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return kestrune::health(std::atoi(argv[1])) ? 0 : 1;
}
