// Memory running out at any allocation of a run: the run ends with the one
// out-of-memory line and status 1, or goes on as if nothing had happened,
// and the save loses nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "faults/allocation_countdown.h"
#include "faults/in_process_launch.h"

namespace kestrune::faults {
namespace {

const std::string kOutOfMemoryLine =
    "Kestrune Beta: The launcher ran out of memory and stopped. A file it "
    "was rewriting was left as it was.\n";

constexpr std::uint64_t kEveryAllocation = UINT64_MAX;

// Runs `launch` with allocation n failing, for n = 1, 2, ... until a run
// makes no allocation fail; calls `check` after each. Returns the number of
// runs with a failure.
template <typename Launch, typename Check>
std::uint64_t eachAllocationFailing(AfterFailure after, const Launch& launch,
                                    const Check& check) {
  std::uint64_t n = 1;
  for (;; ++n) {
    const Outcome outcome = launch([n, after] { failAllocation(n, after); });
    if (!allocationFailed()) break;
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    check(outcome);
    if (::testing::Test::HasFatalFailure()) break;
  }
  return n - 1;
}

struct Question {
  const char* name;
  std::vector<std::string> args;
};

// Everything before the launch sequence, and its first phase: the context,
// the process's set-up, the questions answered without a launch, and the
// launch's first failure. Each run either answers as a run with memory to
// spare does, or ends with the out-of-memory line.
TEST(AllocationBeforeLaunch, EachFailingAllocationGivesTheOneLine) {
  if (!allocationCountdownAvailable())
    GTEST_SKIP() << "the sanitizer owns the allocation functions";
  const std::vector<Question> questions = {
      {"version", {"--version"}},
      {"help", {"--help"}},
      {"missing engine",
       {"--no-ui", "--project", "/nonexistent-project", "--port", "1"}},
  };
  const std::map<std::string, std::string> env = {
      {"PATH", "/nonexistent-folder"},
      {"HOME", "/nonexistent-folder"},
      {"GODOT_BIN", "/nonexistent-folder/godot"}};
  std::uint64_t cases = 0;
  for (const Question& question : questions) {
    SCOPED_TRACE(question.name);
    const Outcome plain =
        runLauncherHere("/nonexistent-folder/kestrune-launcher",
                        question.args, env);
    ASSERT_NE(plain.out + plain.err, "");
    for (const AfterFailure after :
         {AfterFailure::kRecover, AfterFailure::kStayOut}) {
      cases += eachAllocationFailing(
          after,
          [&](const std::function<void()>& arm) {
            return runLauncherHere("/nonexistent-folder/kestrune-launcher",
                                   question.args, env, arm,
                                   stopFailingAllocations);
          },
          [&](const Outcome& outcome) {
            if (outcome.status == plain.status && outcome.out == plain.out &&
                outcome.err == plain.err)
              return;
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, kOutOfMemoryLine);
          });
    }
  }
  std::printf("allocation failures tried before the launch: %llu\n",
              static_cast<unsigned long long>(cases));
  EXPECT_GT(cases, 0u);
}

// A whole first launch on an earlier beta's save, allocation n failing once:
// success, or the out-of-memory line; nothing of the save lost; and the
// next launch ends as an uninterrupted one.
TEST(SlowAllocationLoop, FirstLaunchWithEachAllocationFailing) {
  if (!allocationCountdownAvailable())
    GTEST_SKIP() << "the sanitizer owns the allocation functions";
  SaveContents before;
  std::map<std::string, Json> cleaned;
  std::uint64_t allocations = 0;
  {
    LaunchSandbox box;
    before = box.layOutEarlierBeta();
    const Outcome plain = box.launch(
        [] { failAllocation(kEveryAllocation, AfterFailure::kRecover); },
        [&] {
          allocations = allocationsCounted();
          stopFailingAllocations();
        });
    ASSERT_EQ(plain.status, 0) << plain.err;
    cleaned = finishedDocuments(box);
  }
  ASSERT_GT(allocations, 0u);

  const std::uint64_t cases = eachAllocationFailing(
      AfterFailure::kRecover,
      [&](const std::function<void()>& arm) {
        // The sandbox outlives the check below: the caller's loop checks
        // through the outcome alone, so each case is checked here.
        LaunchSandbox box;
        box.layOut(before);
        const Outcome outcome = box.launch(arm, stopFailingAllocations);
        if (allocationFailed()) {
          const std::string line = expectSafeOutcome(box, outcome, before,
                                                     cleaned);
          if (outcome.status != 0) {
            EXPECT_EQ(outcome.err, kOutOfMemoryLine);
            expectRelaunchFinishes(box, before, cleaned);
          } else {
            box.stopServices();
            EXPECT_EQ(finishedDocuments(box), cleaned);
          }
        }
        return outcome;
      },
      [](const Outcome&) {});
  std::printf(
      "allocation failures tried over a first launch: %llu (a plain first "
      "launch makes %llu allocations)\n",
      static_cast<unsigned long long>(cases),
      static_cast<unsigned long long>(allocations));
}

}  // namespace
}  // namespace kestrune::faults
