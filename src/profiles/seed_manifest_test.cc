/*
 * Drives prepareSeedManifest through its cases in the order it tries them: a database or its
 * backup, then an existing manifest, then the primary profile, then nothing at all. Each test lays
 * out a scratch save, runs the step and compares files or whole snapshots, because a step that
 * fails or finds something usable must leave the folder as it was. Several tests put broken files
 * further down that order, to show that an earlier case settles the matter before they are read.
 */
#include "profiles/seed_manifest.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "profiles/access_file.h"
#include "profiles/identity.h"
#include "profiles/primary_profile.h"
#include "save/database.h"
#include "files/json_document.h"
#include "support/error_kind.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

// Passes isValidPrimaryProfile. The nested "garage" lets the import test show that the payload is
// carried over whole, not just its name.
constexpr const char* kProfile =
    R"({"format": "kestrune.local_profile", "version": 2,
        "payload": {"profile_name": "Ada", "credits": 40,
                    "garage": {"car": {"paint": "red"}}}})";
// "accounts" is an object in the database but an array in the seed manifest, so neither text can
// stand in for the other.
constexpr const char* kDatabase = R"({"version": 1, "accounts": {}})";

// One save: the game folder with its primary profile, and the multiplayer
// folder with the service's files.
struct Save : testing::ScratchFolder {
  static constexpr const char* kStore = "kestrune/multiplayer/service.json";
  static constexpr const char* kSeed = "kestrune/multiplayer/seed.json";
  static constexpr const char* kIdentity =
      "kestrune/multiplayer/identity-v1.json";
  static constexpr const char* kProfileFile = "kestrune/profile.json";

  // Leaves `check` at its default, kNeeded, so the database is inspected on each run.
  void prepare() const {
    prepareSeedManifest(path(kStore), path(kSeed), path(kProfileFile),
                        path(kIdentity));
  }
  // Runs the step, expecting `message`, and shows that nothing changed.
  void expectFailure(const std::string& message) const {
    const auto before = snapshot();
    try {
      prepare();
      ADD_FAILURE() << "accepted";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.description, message);
    }
    // Stands after the catch, so the folder is compared even when the step wrongly succeeds.
    EXPECT_EQ(snapshot(), before);
  }
};

class SeedManifestTest : public ::testing::Test {
 protected:
  static constexpr const char* kSeed = Save::kSeed;
  static constexpr const char* kIdentity = Save::kIdentity;
  static constexpr const char* kProfileFile = Save::kProfileFile;
  void prepare() const { dir_.prepare(); }
  void expectFailure(const std::string& message) const {
    dir_.expectFailure(message);
  }
  Save dir_;
};

TEST_F(SeedManifestTest, ImportsThePrimaryProfileUnderANewIdentity) {
  dir_.put(kProfileFile, kProfile);
  // The profile is there, so inspectPrimaryProfile returns before it looks for a backup; this
  // useless one must not matter.
  dir_.put("kestrune/profile.json.bak", "{}");
  prepare();

  const Json identity = document::read(dir_.path(kIdentity));
  EXPECT_EQ(identity["source_save"], dir_.path(kProfileFile));
  const Json manifest = document::read(dir_.path(kSeed));
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest["version"], 1);
  // ASSERT and not EXPECT, as the next line takes element 0 and needs it to exist.
  ASSERT_EQ(manifest["accounts"].size(), 1u);
  const Json& account = manifest["accounts"][0];
  // Four fields come from importedAccount ("name", "profile", "appearance", "driver_complete");
  // "id" and "token" are added once the depth check has passed.
  EXPECT_EQ(account.size(), 6u);
  EXPECT_EQ(account["id"], identity["account_id"]);
  EXPECT_EQ(account["name"], "Ada");
  EXPECT_EQ(account["profile"], Json::parse(kProfile)["payload"]);
  EXPECT_EQ(account["appearance"], Json::object());
  EXPECT_EQ(account["driver_complete"], true);
  const std::string token = account["token"].get<std::string>();
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '=');
  EXPECT_EQ(dir_.mode(kSeed), 0600u);
  EXPECT_EQ(dir_.get(kProfileFile), kProfile);

  // The manifest is now used as it stands, token and all.
  const auto after = dir_.snapshot();
  // The second run stops at the valid manifest. Had it gone on to import again, a new random token
  // would have changed the snapshot.
  prepare();
  EXPECT_EQ(dir_.snapshot(), after);
}

// The step is never given the access file's path; each file gets its token from its own
// randomToken call, and the account's must not be the one that the service and clients share.
TEST_F(SeedManifestTest, TokenDiffersFromTheAccessToken) {
  dir_.put(kProfileFile, kProfile);
  const std::string access =
      dir_.path("kestrune/multiplayer/local-access.json");
  ensureLocalAccess(access);
  prepare();
  EXPECT_NE(document::read(dir_.path(kSeed))["accounts"][0]["token"],
            document::read(access)["token"]);
}

TEST_F(SeedManifestTest, ReusesTheIdentityOfAnEarlierFailedLaunch) {
  dir_.put(kProfileFile, kProfile);
  // Recreates what a launch leaves behind when it fails between the identity and the manifest: the
  // record is on disk, the seed file is not.
  const std::string id =
      ensureIdentity(dir_.path(kIdentity), dir_.path(kProfileFile));
  const std::string record = dir_.get(kIdentity);
  prepare();
  EXPECT_EQ(document::read(dir_.path(kSeed))["accounts"][0]["id"], id);
  EXPECT_EQ(dir_.get(kIdentity), record);
}

TEST_F(SeedManifestTest, MismatchingIdentityWritesNoManifest) {
  dir_.put(kProfileFile, kProfile);
  dir_.put(kIdentity, R"({"version": 1, "account_id": "abc",
                          "source_save": "/elsewhere/kestrune/profile.json"})");
  // The profile itself is fine, so the step gets as far as ensureIdentity, which throws before
  // document::write is reached for the manifest.
  expectFailure(kIdentityMismatch);
  EXPECT_FALSE(dir_.has(kSeed));
}

TEST_F(SeedManifestTest, NoProfileGivesAnEmptyManifestAndNoIdentity) {
  prepare();
  EXPECT_EQ(document::read(dir_.path(kSeed)),
            Json::parse(R"({"version": 1, "accounts": []})"));
  // An identity is made only for an imported player, so an empty manifest comes without one.
  EXPECT_FALSE(dir_.has(kIdentity));
}

TEST_F(SeedManifestTest, ProfileProblemsWriteNothing) {
  // A sound backup with no profile beside it. Importing nothing here would hide this player, so
  // the step has to fail.
  dir_.put("kestrune/profile.json.bak", kProfile);
  expectFailure(kMissingProfileWithBackup);
  EXPECT_FALSE(dir_.has(kSeed));

  // Now the profile exists and its own fault is reported: version 1 where 2 is required. The
  // backup is still there but no longer looked at.
  dir_.put(kProfileFile, R"({"format": "kestrune.local_profile", "version": 1,
                             "payload": {"profile_name": "Ada"}})");
  expectFailure(kUnsupportedProfile);
  EXPECT_FALSE(dir_.has(kSeed));
  EXPECT_FALSE(dir_.has(kIdentity));
}

// A primary profile whose payload holds `arrays` nested arrays: the profile
// is that many levels deeper than two, the manifest built from it four.
std::string profileNestedBy(int arrays) {
  // With `arrays` 2 the text ends in "deep": [[]]. The profile is then 4 levels deep: the outer
  // object, the payload and two arrays. The manifest is 6, as its outer object, the "accounts"
  // array and the account all enclose the payload.
  const auto count = static_cast<std::size_t>(arrays);
  return R"({"format": "kestrune.local_profile", "version": 2, "payload": )"
         R"({"profile_name": "Ada", "deep": )" +
         std::string(count, '[') + std::string(count, ']') + "}}";
}

// The manifest nests the payload deeper than the profile does: a profile the
// reader takes may make a manifest it would refuse. Such a profile is
// refused before anything is written, and one just shallow enough is
// imported into a manifest that reads back.
TEST(SeedManifest, ProfileTooDeepForTheManifestWritesNothing) {
  {
    Save save;
    // The deepest profile that still fits: the profile reaches kMaxJsonDepth - 2 and the manifest
    // exactly kMaxJsonDepth.
    save.put(Save::kProfileFile, profileNestedBy(kMaxJsonDepth - 4));
    save.prepare();
    const Json manifest = document::read(save.path(Save::kSeed));
    EXPECT_EQ(manifest["accounts"][0]["name"], "Ada");
    EXPECT_TRUE(save.has(Save::kIdentity));
  }
  // The two depths that only the manifest exceeds. At kMaxJsonDepth - 3 the profile is one level
  // below the limit and the manifest one above; at kMaxJsonDepth - 2 the profile is right at the
  // limit.
  for (const int arrays : {kMaxJsonDepth - 3, kMaxJsonDepth - 2}) {
    SCOPED_TRACE(arrays);
    Save save;
    save.put(Save::kProfileFile, profileNestedBy(arrays));
    // Proves that the profile can be read by itself, so the failure below comes from the
    // manifest's depth and not from the reader.
    ASSERT_NO_THROW(readPrimaryProfile(save.path(Save::kProfileFile)));
    save.expectFailure(kProfileTooDeep);
    EXPECT_FALSE(save.has(Save::kSeed));
    // The depth check has to stay ahead of ensureIdentity; swapped, a refused profile would leave
    // a record behind.
    EXPECT_FALSE(save.has(Save::kIdentity));
  }
}

TEST(SeedManifest, ExistingManifestIsValidatedNotReplaced) {
  struct Case {
    const char* text;
    bool sound;
  };
  // An account only has to be an object: {} passes, while 3 and "x" do not. Extra keys are allowed
  // and 1.0 counts as the integer 1, but "1" does not.
  const Case cases[] = {
      {R"({"version": 1, "accounts": []})", true},
      {R"({"version": 1.0, "accounts": [{}], "extra": 1})", true},
      {R"({"accounts": [{"id": "x", "is_test": true}], "version": 1})", true},
      {R"({"version": 1, "accounts": [{}, 3]})", false},
      {R"({"version": 1, "accounts": ["x"]})", false},
      {R"({"version": 1, "accounts": {}})", false},
      {R"({"version": 1})", false},
      {R"({"version": 2, "accounts": []})", false},
      {R"({"version": "1", "accounts": []})", false},
      {R"({"accounts": []})", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A valid primary profile beside the manifest is not imported.
    Save save;
    save.put(Save::kProfileFile, kProfile);
    save.put(Save::kSeed, c.text);
    if (c.sound) {
      const auto before = save.snapshot();
      EXPECT_NO_THROW(save.prepare());
      EXPECT_EQ(save.snapshot(), before);
    } else {
      save.expectFailure(kInvalidSeedManifest);
    }
    // True for sound and refused manifests alike, since an existing manifest ends the step before
    // the profile is read.
    EXPECT_FALSE(save.has(Save::kIdentity));
  }
}

// A manifest that is no JSON object keeps the reader's error and is not reported as
// kInvalidSeedManifest.
TEST(SeedManifest, ManifestReaderErrorsPassThrough) {
  Save save;
  const std::string seed = save.put(Save::kSeed, "[]");
  try {
    save.prepare();
    ADD_FAILURE() << "accepted";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.description, "Invalid JSON object: " + seed);
  }
  save.put(Save::kSeed, R"({"version": 1, "accounts": [)");
  EXPECT_EQ(testing::failureKind([&] { save.prepare(); }),
            ErrorKind::kMalformed);
}

TEST(SeedManifest, DatabaseDecidesAloneWhenPresent) {
  const char* const broken = R"({"version": 2, "accounts": {}})";
  struct Case {
    const char* label;
    const char* database;  // nullptr: no such file
    const char* backup;
    bool usable;
  };
  // One sound file of the two is enough, whichever it is. A broken backup with no database is
  // refused and not taken for absent, as a new manifest would then pass over the accounts it may
  // hold.
  const Case cases[] = {
      {"database", kDatabase, nullptr, true},
      {"backup alone", nullptr, kDatabase, true},
      {"broken database, sound backup", broken, kDatabase, true},
      {"sound database, broken backup", kDatabase, "{", true},
      {"both broken", broken, "[]", false},
      {"broken backup alone", nullptr, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Beside an unsupported profile, a foreign identity and a broken seed
    // manifest, none of which is looked at.
    Save save;
    save.put(Save::kProfileFile, R"({"format": "other"})");
    save.put(Save::kIdentity, R"({"version": 1, "account_id": "x",
                                  "source_save": "/elsewhere"})");
    // This would fail with kInvalidSeedManifest if it were inspected, so success or
    // kInvalidDatabase below shows that the database was judged first.
    save.put(Save::kSeed, "{}");
    if (c.database != nullptr) save.put(Save::kStore, c.database);
    if (c.backup != nullptr)
      save.put("kestrune/multiplayer/service.json.bak", c.backup);
    if (c.usable) {
      const auto before = save.snapshot();
      EXPECT_NO_THROW(save.prepare());
      // Also shows that a sound backup beside a broken or missing database is accepted without
      // being copied over it.
      EXPECT_EQ(save.snapshot(), before);
    } else {
      save.expectFailure(kInvalidDatabase);
    }
  }
}

// The database the cleanup has just written this launch is not read again;
// any other is.
TEST(SeedManifest, DatabaseJustWrittenIsNotReadAgain) {
  for (const DatabaseCheck check :
       {DatabaseCheck::kNeeded, DatabaseCheck::kDone}) {
    Save save;
    const std::string store = save.put(Save::kStore, kDatabase);
    const auto before = save.snapshot();
    const bool opened = testing::opensDuring(store, [&] {
      prepareSeedManifest(store, save.path(Save::kSeed),
                          save.path(Save::kProfileFile),
                          save.path(Save::kIdentity), check);
    });
    // kDone returns on the first line of the step, before inspectDatabase; kNeeded has to open the
    // file to judge it.
    EXPECT_EQ(opened, check == DatabaseCheck::kNeeded);
    EXPECT_EQ(save.snapshot(), before);
  }
}

// With only a backup on disk the step still ends at the database. It writes no manifest or
// identity and leaves the missing service.json missing.
TEST(SeedManifest, DatabaseAloneIsEnoughWithoutOtherFiles) {
  Save save;
  save.put("kestrune/multiplayer/service.json.bak", kDatabase);
  save.prepare();
  EXPECT_FALSE(save.has(Save::kSeed));
  EXPECT_FALSE(save.has(Save::kStore));
  EXPECT_FALSE(save.has(Save::kIdentity));
}

}  // namespace
}  // namespace kestrune
