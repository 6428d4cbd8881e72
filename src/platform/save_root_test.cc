/*
 * Checks which folder defaultSaveRoot picks for combinations of HOME and XDG_DATA_HOME. The
 * expected fallback comes from the same password database record, read here first, and the test is
 * skipped when that record has no absolute home.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kestrune::platform {
namespace {

constexpr const char* kTail = "/.local/share/godot/app_userdata/KESTRUNE";

TEST(DefaultSaveRoot, EmptyOrRelativeHomeFallsBackToThePasswordDatabase) {
  std::vector<char> buffer(1 << 16);
  passwd record{};
  passwd* entry = nullptr;
  // getpwuid_r returns 0 even when the user has no record and then leaves entry null, so both are
  // checked. The strings of record lie inside buffer, which must outlive their use.
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &entry) !=
          0 ||
      entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
    GTEST_SKIP() << "this user has no absolute home folder on record";
  }
  const std::string recorded = std::string(entry->pw_dir) + kTail;

  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string root;
  };
  const Case cases[] = {
      {"/home/rin", std::nullopt, std::string("/home/rin") + kTail},
      {"/", std::nullopt, std::string(kTail)},
      {std::nullopt, std::nullopt, recorded},
      {"", std::nullopt, recorded},
      {"home/rin", std::nullopt, recorded},
      {"./rin", std::nullopt, recorded},
      {"~rin", std::nullopt, recorded},
      // XDG_DATA_HOME wins when it is absolute, and only then.
      {"", "/data", "/data/godot/app_userdata/KESTRUNE"},
      {"/home/rin", "", std::string("/home/rin") + kTail},
      {"", "data", recorded},
  };
  for (const Case& c : cases) {
    // Starts empty for each case, so an absent variable stays distinct from one set to "".
    Environment env;
    if (c.home) env["HOME"] = *c.home;
    if (c.xdg) env["XDG_DATA_HOME"] = *c.xdg;
    EXPECT_EQ(defaultSaveRoot(env), c.root)
        << "HOME=" << c.home.value_or("(absent)")
        << " XDG_DATA_HOME=" << c.xdg.value_or("(absent)");
  }
}

}  // namespace
}  // namespace kestrune::platform
