// The power cut at each file-system call of a first launch, the disk left
// as the strict POSIX reading promises: nothing of the save is lost, and a
// launch on what is left ends as an uninterrupted one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "faults/in_process_launch.h"
#include "faults/power_cut_file_system.h"

namespace kestrune::faults {
namespace {

void cutAtEachCallOfFirstLaunch(UnsyncedData unsynced) {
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
  std::uint64_t cases = 0;
  for (std::uint64_t cut_at = 1;; ++cut_at) {
    SCOPED_TRACE("power cut at call " + std::to_string(cut_at));
    LaunchSandbox box;
    box.layOut(before);
    const std::string shadow = box.root + "/shadow";
    std::filesystem::create_directories(shadow);
    PowerCutFileSystem disk(box.save_root, shadow, cut_at, unsynced);
    std::optional<fm::ScopedFileSystem> installed;
    box.launch([&] { installed.emplace(disk); }, [&] { installed.reset(); });
    // What the launcher printed went with the machine.
    box.stopServices();
    if (!disk.powerWentOff()) break;
    ++cases;
    disk.cut();
    expectNothingLost(box, before, cleaned);
    expectRelaunchFinishes(box, before, cleaned, &finished_states);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("power cuts tried over a first launch: %llu\n",
              static_cast<unsigned long long>(cases));
  EXPECT_GT(cases, 0u);
}

TEST(SlowPowerCutLoop, FirstLaunchLosingUnsyncedData) {
  cutAtEachCallOfFirstLaunch(UnsyncedData::kDropped);
}

TEST(SlowPowerCutLoop, FirstLaunchKeepingHalfOfUnsyncedData) {
  cutAtEachCallOfFirstLaunch(UnsyncedData::kHalfKept);
}

}  // namespace
}  // namespace kestrune::faults
