// The first launch of a large beta save within a player's memory limit: a
// 60 MB database of 1.2 million small ledger entries launches with the
// address space limited to 600000 KiB (`ulimit -v 600000`), and its cleaned
// database keeps every entry.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"
#include "support/database_generator.h"

namespace kestrune::e2e {
namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

TEST(MemoryE2E, ALargeLedgerLaunchesWithinSixHundredThousandKiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs more address space than the "
                  "limit";
#endif
  constexpr std::size_t kEntries = 1200000;
  const std::string dense = testing::denseLedgerDatabase(kEntries);
  ASSERT_GT(dense.size(), std::size_t{60} << 20);

  Sandbox box;
  box.runner = {KESTRUNE_LIMIT_SHIM, "--address-space",
                std::to_string(std::size_t{600000} * 1024), "--"};
  const std::string database = box.multiplayer + "/service.json";
  writeFile(database, dense);
  const Result r =
      box.run({"--no-ui", "--service-only"}, {}, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));
  EXPECT_TRUE(exists(box.multiplayer + "/beta-v2-migration.json"));
  const std::string cleaned = readFile(database);
  EXPECT_EQ(cleaned.rfind("{\n  \"accounts\": {},\n  \"ledger\": [\n", 0), 0u);
  EXPECT_EQ(occurrences(cleaned, "\"settle:m"), kEntries);
}

}  // namespace
}  // namespace kestrune::e2e
