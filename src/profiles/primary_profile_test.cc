/*
 * Drives readPrimaryProfile through its possible results: a profile, nothing, or an error. Each
 * refusal is matched with its own message, since an unsupported profile, a damaged file and a
 * profile lost beside its backup call for different action by the player. The function only reads,
 * so the tests also check that it neither changes nor creates "profile.json".
 */
#include "profiles/primary_profile.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/error_kind.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

// The arguments are pasted in as raw JSON, so a string must bring its own quotes: 2 gives a
// number, "2" within quotes a string. This lets a case put a value of the wrong type in any of the
// three places.
std::string profileText(const std::string& format, const std::string& version,
                        const std::string& payload) {
  return R"({"format": )" + format + R"(, "version": )" + version +
         R"(, "payload": )" + payload + "}";
}

TEST(PrimaryProfile, ValidProfileYieldsNameAndWholePayload) {
  testing::ScratchFolder dir;
  const std::string path = dir.put(
      "profile.json",
      R"({"format": "kestrune.local_profile", "version": 2.0, "extra": 1,
          "payload": {"profile_name": "Ada", "credits": 5, "cars": [1]}})");
  dir.put("profile.json.bak", "not even JSON");  // never consulted
  const auto profile = readPrimaryProfile(path);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->name, "Ada");
  // "extra" sits outside the payload and is dropped, while keys inside it that the code knows
  // nothing about, such as "credits", must come through unchanged.
  EXPECT_EQ(
      profile->payload,
      Json::parse(R"({"profile_name": "Ada", "credits": 5, "cars": [1]})"));
}

TEST(PrimaryProfile, RefusesEveryOtherFormatAndLeavesTheFile) {
  const std::string ok_format = R"("kestrune.local_profile")";
  const std::string ok_payload = R"({"profile_name": "Ada"})";
  // Each case breaks one rule and keeps the others, except "{}", which has nothing. The format
  // must match exactly, so other capitals or a trailing space fail; 2.5 is refused although 2.0
  // passes above. A payload that is an array fails even when its element would be a good payload.
  const std::string cases[] = {
      "{}",
      profileText(R"("Kestrune.Local_Profile")", "2", ok_payload),
      profileText(R"("kestrune.local_profile ")", "2", ok_payload),
      profileText("7", "2", ok_payload),
      R"({"version": 2, "payload": {"profile_name": "Ada"}})",
      profileText(ok_format, "1", ok_payload),
      profileText(ok_format, "3", ok_payload),
      profileText(ok_format, "2.5", ok_payload),
      profileText(ok_format, R"("2")", ok_payload),
      R"({"format": "kestrune.local_profile", "payload": {"profile_name": "A"}})",
      profileText(ok_format, "2", "[]"),
      profileText(ok_format, "2", R"([{"profile_name": "Ada"}])"),
      profileText(ok_format, "2", "{}"),
      profileText(ok_format, "2", R"({"credits": 5})"),
      profileText(ok_format, "2", R"({"profile_name": ""})"),
      profileText(ok_format, "2", R"({"profile_name": 7})"),
      R"({"format": "kestrune.local_profile", "version": 2})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    testing::ScratchFolder dir;
    const std::string path = dir.put("profile.json", text);
    try {
      readPrimaryProfile(path);
      ADD_FAILURE() << "accepted";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.description, kUnsupportedProfile);
    }
    // The message promises that the profile was not replaced.
    EXPECT_EQ(dir.get("profile.json"), text);
  }
}

// An array and a cut-off text are stopped by the reader, so neither may be reported as
// kUnsupportedProfile.
TEST(PrimaryProfile, ReaderErrorsPassThrough) {
  testing::ScratchFolder dir;
  const std::string path = dir.put("profile.json", R"([{"format": 1}])");
  try {
    readPrimaryProfile(path);
    ADD_FAILURE() << "accepted";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.description, "Invalid JSON object: " + path);
  }
  dir.put("profile.json", R"({"format": )");
  EXPECT_EQ(testing::failureKind([&] { readPrimaryProfile(path); }),
            ErrorKind::kMalformed);
}

TEST(PrimaryProfile, MissingProfileIsNothingUnlessItsBackupExists) {
  testing::ScratchFolder dir;
  const std::string path = dir.path("profile.json");
  EXPECT_FALSE(readPrimaryProfile(path));

  // "{}" would be refused as a profile, yet as a backup it still blocks the import, because only
  // its presence counts.
  dir.put("profile.json.bak", "{}");
  try {
    readPrimaryProfile(path);
    ADD_FAILURE() << "accepted";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.description, kMissingProfileWithBackup);
  }
  // The failure must not leave an empty profile behind, nor restore the backup unasked.
  EXPECT_FALSE(dir.has("profile.json"));
}

}  // namespace
}  // namespace kestrune
