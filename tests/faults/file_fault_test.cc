// Each file-system call of a launch failing in turn, with each errno it can
// give and with a short count: the launch succeeds, or it ends with one line
// that names the file and the system's reason; the save loses nothing; and
// the next launch ends as an uninterrupted one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "faults/faulty_file_system.h"
#include "faults/in_process_launch.h"

namespace kestrune::faults {
namespace {

using fm::Call;

struct Tally {
  std::uint64_t cases = 0;
  std::uint64_t failures = 0;  // runs that ended with the one line
};

// The one line names a file of the save and the errno's own text; a short
// count is never a reason by itself, so it names the file alone.
void expectNamesFileAndReason(const LaunchSandbox& box, const std::string& line,
                              int error) {
  EXPECT_NE(line.find(box.save_root), std::string::npos)
      << "names no file of the save: " << line;
  if (error != 0 && error != EINTR) {
    EXPECT_NE(line.find(std::strerror(error)), std::string::npos)
        << "does not give the reason: " << line;
  }
}

// Runs `launch` with each fault in turn: every kind of call in `calls`,
// each of its errno values and a short count where it moves data,
// N = 1, 2, ... until the Nth call of that kind is not reached. `after`
// checks each run.
template <typename Launch, typename After>
Tally eachCallFailing(const std::vector<Call>& calls, const Launch& launch,
                      const After& after) {
  Tally tally;
  for (const Call call : calls) {
    std::vector<int> errors = errnosOf(call);
    if (canBeShort(call)) errors.push_back(0);
    for (const int error : errors) {
      for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(std::string(fm::callName(call)) + " #" +
                     std::to_string(n) + " failing with " +
                     (error == 0 ? std::string("a short count")
                                 : std::string(std::strerror(error))));
        FaultyFileSystem faulty(Fault{call, n, error});
        const Outcome outcome = launch(faulty);
        if (!faulty.reached()) break;
        ++tally.cases;
        if (outcome.status != 0) ++tally.failures;
        after(outcome, error);
        if (::testing::Test::HasFailure()) return tally;
      }
    }
  }
  return tally;
}

Outcome launchOver(const LaunchSandbox& box, fm::FileSystem& file_system) {
  std::optional<fm::ScopedFileSystem> installed;
  return box.launch([&] { installed.emplace(file_system); },
                    [&] { installed.reset(); });
}

void print(const char* what, const Tally& tally) {
  std::printf(
      "%s: %llu file-system faults tried, %llu ended the launch with one "
      "line\n",
      what, static_cast<unsigned long long>(tally.cases),
      static_cast<unsigned long long>(tally.failures));
}

std::vector<Call> everyCall() {
  std::vector<Call> calls;
  for (int kind = 0; kind < fm::kCallKinds; ++kind)
    calls.push_back(static_cast<Call>(kind));
  return calls;
}

// One test for each kind of call, so that CTest runs them side by side: a
// first launch that gets as far as the service spends most of its time
// waiting for it.
class SlowFileFaultLoop : public ::testing::TestWithParam<Call> {};

TEST_P(SlowFileFaultLoop, FirstLaunchWithEachCallFailing) {
  SaveContents before;
  std::map<std::string, Json> cleaned;
  {
    LaunchSandbox box;
    before = box.layOutEarlierBeta();
    const Outcome plain = box.launch();
    ASSERT_EQ(plain.status, 0) << plain.err;
    cleaned = finishedDocuments(box);
  }
  std::set<std::size_t> finished_states;
  std::optional<LaunchSandbox> box;
  const Tally tally = eachCallFailing(
      {GetParam()},
      [&](FaultyFileSystem& faulty) {
        box.emplace();
        box->layOut(before);
        return launchOver(*box, faulty);
      },
      [&](const Outcome& outcome, int error) {
        const std::string line =
            expectSafeOutcome(*box, outcome, before, cleaned);
        if (outcome.status == 0) {
          expectSameDocuments(finishedDocuments(*box), cleaned);
        } else {
          expectNamesFileAndReason(*box, line, error);
          expectRelaunchFinishes(*box, before, cleaned, &finished_states);
        }
      });
  box.reset();
  print(("first launch, " + std::string(fm::callName(GetParam()))).c_str(),
        tally);
}

INSTANTIATE_TEST_SUITE_P(Slow, SlowFileFaultLoop,
                         ::testing::ValuesIn(everyCall()),
                         [](const ::testing::TestParamInfo<Call>& call) {
                           return std::string(fm::callName(call.param));
                         });

// The launch that finds this save's service running: one save, its service
// left running, each faulted launch followed by a plain one.
TEST(FileFaultLoop, ReuseLaunchWithEachCallFailing) {
  LaunchSandbox box;
  const SaveContents before = box.layOutEarlierBeta();
  ASSERT_EQ(box.launch().status, 0);
  const Outcome reuse = box.launch();
  ASSERT_EQ(reuse.status, 0) << reuse.err;
  const std::map<std::string, Json> reused = finishedDocuments(box);

  const Tally tally = eachCallFailing(
      everyCall(),
      [&](FaultyFileSystem& faulty) { return launchOver(box, faulty); },
      [&](const Outcome& outcome, int error) {
        const std::string line = expectSafeOutput(box, outcome);
        if (outcome.status != 0) expectNamesFileAndReason(box, line, error);
        expectNothingLost(box, before, reused);
        const Outcome again = box.launch();
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, box.readyLine());
        expectSameDocuments(finishedDocuments(box), reused);
      });
  print("reuse launch", tally);
  EXPECT_GT(tally.cases, 0u);
}

}  // namespace
}  // namespace kestrune::faults
