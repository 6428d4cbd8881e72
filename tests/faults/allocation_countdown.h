// A countdown in the global allocation functions of the binary that links
// this file: allocation N from the moment it is armed fails, as if memory had
// run out there (operator new throws std::bad_alloc, the nothrow forms give a
// null pointer). Allocations on every thread count.
#ifndef KESTRUNE_TESTS_FAULTS_ALLOCATION_COUNTDOWN_H_
#define KESTRUNE_TESTS_FAULTS_ALLOCATION_COUNTDOWN_H_

#include <cstdint>

namespace kestrune::faults {

// False when a sanitizer's runtime owns the allocation functions: the
// countdown is not built in, and the loops over it are skipped.
bool allocationCountdownAvailable();

enum class AfterFailure {
  kRecover,  // only allocation N fails; the ones after it succeed
  kStayOut,  // allocation N and every one after it fail
};

// Arms the countdown: the `n`th allocation from now (1 is the next) fails.
void failAllocation(std::uint64_t n, AfterFailure after);
// Disarms it; allocations succeed again.
void stopFailingAllocations();
// Allocations counted since the countdown was last armed.
std::uint64_t allocationsCounted();
// Whether an allocation was made to fail since the countdown was last armed.
bool allocationFailed();

// Arms the countdown for its lifetime.
class AllocationFault {
 public:
  AllocationFault(std::uint64_t n, AfterFailure after) {
    failAllocation(n, after);
  }
  ~AllocationFault() { stopFailingAllocations(); }
  AllocationFault(const AllocationFault&) = delete;
  AllocationFault& operator=(const AllocationFault&) = delete;
};

}  // namespace kestrune::faults

#endif  // KESTRUNE_TESTS_FAULTS_ALLOCATION_COUNTDOWN_H_
