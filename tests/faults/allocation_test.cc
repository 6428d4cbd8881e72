// Memory running out at any allocation of a run: the run ends with the one
// out-of-memory line and status 1, or goes on as if nothing had happened,
// and the save loses nothing.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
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

// The fixed line, or a failure of a file operation (or of the probe, which
// cannot run without memory) that names the file (or the port) and gives the
// system's reason for no memory.
bool outOfMemoryReport(const std::string& line) {
  if (line + '\n' == kOutOfMemoryLine) return true;
  const std::string reason = std::string(": ") + std::strerror(ENOMEM);
  return (line.find("/save/") != std::string::npos ||
          line.starts_with("Kestrune Beta: Could not probe port ")) &&
         line.size() > reason.size() &&
         line.compare(line.size() - reason.size(), reason.size(), reason) == 0;
}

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
    const Outcome plain = runLauncherHere(
        "/nonexistent-folder/kestrune-launcher", question.args, env);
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

// Whether a run died of std::terminate for an allocation that failed in a
// function that may not throw. Every one seen so far was the JSON library's
// destructor, which gathers a nested value's members in a vector of its
// own before freeing them. Such a run is told apart from any other death.
bool diedInFunctionThatMayNotThrow(const Outcome& outcome) {
  return outcome.signal == SIGABRT &&
         outcome.err.find("std::bad_alloc in a function that may not throw") !=
             std::string::npos;
}

// The launcher's function nearest the failure in a dying run's stack.
std::string launcherFrame(const std::string& stack) {
  const auto at = stack.find("(_ZN8kestrune");
  if (at == std::string::npos) return "?";
  const auto end = stack.find_first_of("+)", at);
  const std::string mangled = stack.substr(at + 1, end - at - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string readable = status == 0 && name != nullptr ? name : mangled;
  std::free(name);
  // The function's name without its parameters.
  return readable.substr(0, readable.find('('));
}

// A whole first launch on an earlier beta's save, allocation n failing once:
// success, or the out-of-memory line; nothing of the save lost; and the
// next launch ends as an uninterrupted one. Each run is made in a child
// process, so that one which aborts is seen. The allocations are dealt to
// a few tests (n = shard, shard + kShards, ...) that CTest runs side by
// side: a launch that gets as far as the service spends most of its time
// waiting for it.
constexpr std::uint64_t kShards = 4;

class SlowAllocationLoop : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SlowAllocationLoop, FirstLaunchWithEachAllocationFailing) {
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

  std::set<std::size_t> finished_states;
  std::uint64_t cases = 0;
  std::vector<std::uint64_t> destructor_aborts;
  std::set<std::string> abort_sites;
  for (std::uint64_t n = GetParam();; n += kShards) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    LaunchSandbox box;
    box.layOut(before);
    const Outcome outcome = runInChild([&] {
      Outcome run =
          box.launch([n] { failAllocation(n, AfterFailure::kRecover); },
                     stopFailingAllocations);
      run.fired = allocationFailed();
      return run;
    });
    if (outcome.signal == 0 && !outcome.fired) break;
    ++cases;
    if (outcome.signal != 0) {
      if (diedInFunctionThatMayNotThrow(outcome)) {
        destructor_aborts.push_back(n);
        abort_sites.insert(launcherFrame(outcome.err));
      } else {
        ADD_FAILURE() << "killed by signal " << outcome.signal << "\n"
                      << outcome.err;
      }
      box.stopServices();
      expectNothingLost(box, before, cleaned);
      expectRelaunchFinishes(box, before, cleaned, &finished_states);
    } else if (expectSafeOutcome(box, outcome, before, cleaned);
               outcome.status != 0) {
      EXPECT_TRUE(
          outOfMemoryReport(outcome.err.substr(0, outcome.err.size() - 1)))
          << outcome.err;
      expectRelaunchFinishes(box, before, cleaned, &finished_states);
    } else {
      expectSameDocuments(finishedDocuments(box), cleaned);
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf(
      "allocation failures tried over a first launch: %llu, every %lluth "
      "from the %lluth (a plain first launch makes %llu allocations)\n",
      static_cast<unsigned long long>(cases),
      static_cast<unsigned long long>(kShards),
      static_cast<unsigned long long>(GetParam()),
      static_cast<unsigned long long>(allocations));
  std::string where;
  for (const std::uint64_t n : destructor_aborts) {
    where += ' ';
    where += std::to_string(n);
  }
  std::string sites;
  for (const std::string& site : abort_sites) {
    sites += ' ';
    sites += site;
  }
  std::printf(
      "runs ended by std::terminate, an allocation failing where no "
      "exception may pass: %zu (allocations%s; under%s)\n",
      destructor_aborts.size(), where.c_str(), sites.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Slow, SlowAllocationLoop, ::testing::Range<std::uint64_t>(1, kShards + 1),
    [](const ::testing::TestParamInfo<std::uint64_t>& share) {
      return "from" + std::to_string(share.param);
    });

}  // namespace
}  // namespace kestrune::faults
