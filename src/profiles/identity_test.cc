/*
 * Exercises ensureIdentity on real files: a missing record is created and then reused, and an
 * existing one is either accepted as it stands or refused with kIdentityMismatch. Errors from
 * reading the record keep their own message or kind. Existing records are compared byte for byte
 * afterwards, as none may be rewritten.
 */
#include "profiles/identity.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"
#include "files/json_document.h"
#include "support/error_kind.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

TEST(Identity, NewRecordThenReuse) {
  testing::ScratchFolder dir;
  const std::string record = dir.path("multiplayer/identity-v1.json");
  const std::string profile = dir.path("profile.json");
  const std::string id = ensureIdentity(record, profile);
  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                     "[0-9a-f]{12}")))
      << id;
  const Json written = document::read(record);
  EXPECT_EQ(written, (Json{{"version", 1},
                           {"account_id", id},
                           {"source_save", profile},
                           {"legacy_local_import", true}}));
  EXPECT_EQ(dir.mode("multiplayer/identity-v1.json"), 0600u);

  // A later launch (after one that failed before its seed manifest) gets the
  // same id and leaves the record as it was.
  const std::string before = dir.get("multiplayer/identity-v1.json");
  EXPECT_EQ(ensureIdentity(record, profile), id);
  EXPECT_EQ(dir.get("multiplayer/identity-v1.json"), before);

  // The id is random and not derived from the profile path, so a second record for the same
  // profile gets another one.
  EXPECT_NE(ensureIdentity(dir.path("other/identity-v1.json"), profile), id);
}

TEST(Identity, ExistingRecordMustNameThisSave) {
  const std::string profile = "/saves/caf\u00e9/kestrune/profile.json";
  // A null argument leaves its key out altogether, so Json() stands for a missing field, while 7,
  // 12 or "" give a field of the wrong type or an empty one.
  const auto record = [](const Json& source, const Json& id) {
    Json r = {{"version", 1}, {"legacy_local_import", true}};
    if (!source.is_null()) r["source_save"] = source;
    if (!id.is_null()) r["account_id"] = id;
    return r.dump();
  };
  struct Case {
    std::string text;
    const char* id;  // the id returned, or nullptr for a mismatch
  };
  // An id need not be a UUID: "abc" passes, and capitals come back unchanged. The path is compared
  // as text, so a decomposed accent matches, but a trailing slash or a capital letter makes it
  // another save.
  const Case cases[] = {
      {record(profile, "abc"), "abc"},
      {record(profile, "ABCDEF01-AAAA-4BBB-8CCC-0123456789AB"),
       "ABCDEF01-AAAA-4BBB-8CCC-0123456789AB"},
      // The same path with the decomposed "e" + accent is the same text.
      {record("/saves/cafe\u0301/kestrune/profile.json", "abc"), "abc"},
      {R"({"version": 1.0, "account_id": "abc", "source_save": ")" + profile +
           R"(", "legacy_local_import": false})",
       "abc"},
      {R"({"version": 1, "account_id": "abc", "source_save": ")" + profile +
           "\"}",
       "abc"},
      {record(profile + "/", "abc"), nullptr},
      {record("/saves/CAF\u00c9/kestrune/profile.json", "abc"), nullptr},
      {record("/elsewhere/kestrune/profile.json", "abc"), nullptr},
      {record(Json(), "abc"), nullptr},
      {record(7, "abc"), nullptr},
      {record(profile, ""), nullptr},
      {record(profile, Json()), nullptr},
      {record(profile, 12), nullptr},
      {R"({"version": 2, "account_id": "abc", "source_save": ")" + profile +
           "\"}",
       nullptr},
      {R"({"version": "1", "account_id": "abc", "source_save": ")" + profile +
           "\"}",
       nullptr},
      {R"({"account_id": "abc", "source_save": ")" + profile + "\"}", nullptr},
      {"{}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::ScratchFolder dir;
    const std::string path = dir.put("identity-v1.json", c.text);
    if (c.id != nullptr) {
      EXPECT_EQ(ensureIdentity(path, profile), c.id);
    } else {
      try {
        ensureIdentity(path, profile);
        ADD_FAILURE() << "accepted";
      } catch (const LaunchError& e) {
        EXPECT_EQ(e.description, kIdentityMismatch);
      }
    }
    // Holds for both outcomes: neither reuse nor refusal may touch the record.
    EXPECT_EQ(dir.get("identity-v1.json"), c.text);
  }
}

// A record that cannot be read as a JSON object must not be reported as a mismatch, which would
// blame the wrong save for a damaged file.
TEST(Identity, ReaderErrorsPassThrough) {
  testing::ScratchFolder dir;
  const std::string path = dir.put("identity-v1.json", "[]");
  try {
    ensureIdentity(path, "/p/profile.json");
    ADD_FAILURE() << "accepted";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.description, "Invalid JSON object: " + path);
  }
  // Replaces the text at the same path, so `path` now names the malformed record.
  dir.put("identity-v1.json", "{");
  EXPECT_EQ(
      testing::failureKind([&] { ensureIdentity(path, "/p/profile.json"); }),
      ErrorKind::kMalformed);
  EXPECT_EQ(dir.get("identity-v1.json"), "{");
}

}  // namespace
}  // namespace kestrune
