// What the launcher reads, as a player meets it when a file of the save or a
// reply on the port is malformed: the one report line and the alert name the
// file and what is wrong, and never show what the file or the reply holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kProfile =
    R"({"format": "kestrune.local_profile", "version": 2,
        "payload": {"profile_name": "Ada", "credits": 40}})";
constexpr const char* kInvalidDatabase =
    "The multiplayer database and its backup are invalid or unsupported. Both "
    "were preserved.";
constexpr const char* kProfileTooDeep =
    "The existing profile is nested too deeply to import. It was backed up "
    "and was not replaced.";
// A process serving this save whose reply is no answer: the launch starts
// no second service beside it.
const std::string kNoAnswer =
    "This save's local profile service is running (pid ";

// Shaped like an access token (44 characters of base64), and a run of digits
// for the one malformed form that is a number.
const std::string kSecret = "U2VjcmV0VG9rZW5OZXZlclNob3duSW5BbnlSZXBvcnQ=";
const std::string kDigits = "73519046288137590462881375904628813759046288";

// Whether any eight characters in a row of either secret show in `text`.
bool showsSecret(const std::string& text) {
  for (const std::string& secret : {kSecret, kDigits}) {
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
      if (text.find(secret.substr(i, 8)) != std::string::npos) return true;
    }
  }
  return false;
}

// The launcher's whole PATH: a folder of the test's own.
std::map<std::string, std::optional<std::string>> ownPath(const Sandbox& box) {
  return {{"PATH", box.root + "/bin"}};
}

// A save that went through the one-time migrations on an earlier launch.
void markMigrated(const Sandbox& box) {
  writeFile(box.multiplayer + "/local-profiles-v1-migration.json",
            R"({"version": 1})");
  writeFile(box.multiplayer + "/beta-v2-migration.json", R"({"version": 2})");
}

// A stand-in for zenity in a folder of the test's own, the launcher's whole
// PATH: it records its arguments, one per line.
struct Dialog {
  explicit Dialog(const Sandbox& box)
      : record(box.root + "/alert.txt"), path(box.root + "/bin") {
    writeFile(path + "/zenity",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                  record + "'\n");
    fs::permissions(path + "/zenity", fs::perms(0755));
  }
  // Runs the launcher as from the desktop: a display, no terminal, no
  // "--no-ui", so a failure shows the alert.
  Result run(
      const Sandbox& box,
      std::map<std::string, std::optional<std::string>> extra = {}) const {
    extra["PATH"] = path;
    extra["DISPLAY"] = ":99";
    return box.run({"--service-only"}, extra);
  }
  std::string shown() const { return exists(record) ? readFile(record) : ""; }

  std::string record;
  std::string path;
};

// Everything the save tree holds in its logs, which processes append to.
std::string logs(const Sandbox& box) {
  std::string text;
  for (const std::string& name : listFolder(box.multiplayer)) {
    if (fs::path(name).extension() == ".log") {
      text += readFile(box.multiplayer + "/" + name);
    }
  }
  return text;
}

// Each file the launcher reads, holding the secret in every malformed form
// the JSON parser refuses: the launch fails with one line, and neither that
// line, nor the alert's command line, nor any log shows the secret.
TEST(ReaderE2E, MalformedFilesNeverShowTheirContent) {
  struct File {
    const char* name;    // in the multiplayer folder unless "profile.json"
    std::string head;    // the file's text up to the malformed value
    bool migrated;       // the one-time migrations already ran
    const char* report;  // the report's sentence; nullptr: the parse error
    std::map<std::string, std::string> beside;  // other files of the save
  };
  const File files[] = {
      {"local-access.json", R"({"version": 1, "token": )", true, nullptr, {}},
      {"seed.json",
       R"({"version": 1, "accounts": [{"id": "a", "token": )",
       true,
       nullptr,
       {}},
      {"identity-v1.json",
       R"({"version": 1, "account_id": )",
       true,
       nullptr,
       {{"profile.json", kProfile}}},
      {"profile.json",
       R"({"format": "kestrune.local_profile", "version": 2,
           "payload": {"profile_name": "Ada", "token": )",
       true,
       nullptr,
       {}},
      // Read whole by the cleanup of a save not yet migrated.
      {"service.json",
       R"({"version": 1, "accounts": {"a1": {"token": )",
       false,
       kInvalidDatabase,
       {}},
      // Streamed by the check before the service starts.
      {"service.json.bak",
       R"({"version": 1, "accounts": {"a1": {"token": )",
       true,
       kInvalidDatabase,
       {{"multiplayer/service.json", "{"}}},
  };
  const std::pair<const char*, std::string> forms[] = {
      {"unterminated string", "\"" + kSecret},
      {"control character", "\"" + kSecret + "\t\"}}]}}"},
      {"line break", "\"" + kSecret + "\n\"}}]}}"},
      {"bad escape", "\"" + kSecret + "\\q\"}}]}}"},
      {"bad unicode escape", "\"" + kSecret + "\\u00G0\"}}]}}"},
      {"invalid UTF-8", "\"" + kSecret + "\xff\"}}]}}"},
      {"NUL", "\"" + kSecret + "\0\"}}]}}"s},
      {"truncated file", "\"" + kSecret.substr(0, 30)},
      {"number too large", kDigits + "e999}}]}}"},
  };
  for (const File& file : files) {
    for (const auto& [form, value] : forms) {
      SCOPED_TRACE(std::string(file.name) + ", " + form);
      Sandbox box;
      const Dialog dialog(box);
      if (file.migrated) markMigrated(box);
      for (const auto& [name, text] : file.beside) {
        writeFile(box.game_folder + "/" + name, text);
      }
      const std::string path = std::string(file.name) == "profile.json"
                                   ? box.game_folder + "/profile.json"
                                   : box.multiplayer + "/" + file.name;
      writeFile(path, file.head + value);

      const Result r = dialog.run(box);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      if (file.report != nullptr) {
        EXPECT_EQ(r.err, "Kestrune Beta: "s + file.report + "\n");
      } else {
        // The file, the position and the reason.
        EXPECT_EQ(
            r.err.rfind("Kestrune Beta: " + path + ": parse error at ", 0), 0u)
            << r.err;
      }
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_FALSE(showsSecret(r.err)) << r.err;
      // The alert was shown, with the same line.
      const std::string alert = dialog.shown();
      EXPECT_NE(alert.find("--text=" + r.err), std::string::npos) << alert;
      EXPECT_FALSE(showsSecret(alert)) << alert;
      EXPECT_FALSE(showsSecret(logs(box)));
      EXPECT_EQ(readFile(path), file.head + value);
    }
  }
}

// A sound reply from the stand-in, as this save's own service gives it.
std::string soundReply(const Sandbox& box) {
  return R"({"id":"launcher-health","data":{"service":"kestrune.local",)"
         R"("store_path":")" +
         box.multiplayer + R"(/service.json","local_profile_protocol":1}})";
}

// A reply that is not JSON is no answer: the launch goes on to start its own
// service, which cannot have the port, and nothing of the reply is shown.
TEST(ReaderE2E, MalformedHealthReplyNeverShowsItsContent) {
  const std::string forms[] = {
      R"({"id":"launcher-health","data":{"token":")" + kSecret,
      R"({"data":{"token":")" + kSecret + "\t\"}}",
      R"({"data":{"token":")" + kSecret + "%FF\"}}",
      R"({"data":{"token":")" + kSecret + "%00\"}}",
      R"({"data":{"credits":)" + kDigits + "e999}}",
  };
  for (const std::string& reply : forms) {
    SCOPED_TRACE(reply);
    Sandbox box;
    const Dialog dialog(box);
    markMigrated(box);
    const StandInService stand_in(box, box.multiplayer + "/service.json",
                                  {{"KESTRUNE_STUB_REPLY_TEXT", reply}});
    ASSERT_TRUE(stand_in.listening());

    const Result r = dialog.run(box);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Kestrune Beta: " + kNoAnswer, 0), 0u) << r.err;
    EXPECT_FALSE(showsSecret(r.err)) << r.err;
    EXPECT_NE(dialog.shown().find(r.err.substr(0, r.err.size() - 1)),
              std::string::npos);
    EXPECT_FALSE(showsSecret(dialog.shown()));
    EXPECT_FALSE(showsSecret(logs(box)));
  }
}

// The JSON library alone stops at a NUL byte and takes what came before for
// the whole text: a sound file or reply followed by a NUL and anything else
// passed. Now the file is refused with the parse error naming it, and the
// reply is no answer.
TEST(ReaderE2E, NulByteAfterSoundTextIsRefused) {
  const std::string access =
      R"({"version": 1, "token": ")" + std::string(43, 'A') + "=\"}";
  struct Row {
    const char* name;
    std::string text;
    std::string report;  // the report's sentence; empty: the parse error
  };
  const Row rows[] = {
      {"local-access.json", access + "\0garbage"s, ""},
      {"seed.json", R"({"version": 1, "accounts": []})"s + "\0\n]]"s, ""},
      {"service.json", R"({"version": 1, "accounts": {}})"s + "\0{"s,
       kInvalidDatabase},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    markMigrated(box);
    const std::string path = box.multiplayer + "/" + row.name;
    writeFile(path, row.text);
    const Result r = box.run({"--no-ui", "--service-only"}, ownPath(box));
    EXPECT_EQ(r.status, 1);
    if (row.report.empty()) {
      EXPECT_EQ(r.err, "Kestrune Beta: " + path +
                           ": parse error at line 1, column " +
                           std::to_string(row.text.find('\0') + 1) +
                           ": unexpected NUL byte\n");
    } else {
      EXPECT_EQ(r.err, "Kestrune Beta: " + row.report + "\n");
    }
    EXPECT_EQ(readFile(path), row.text);
    EXPECT_FALSE(exists(box.multiplayer + "/service-process.json"));
  }

  // This save's own service, as far as the text before the NUL goes.
  Sandbox box;
  markMigrated(box);
  writeFile(box.multiplayer + "/local-access.json", access);
  {
    const StandInService stand_in(
        box, box.multiplayer + "/service.json",
        {{"KESTRUNE_STUB_REPLY_TEXT", soundReply(box) + "%00 garbage"}});
    ASSERT_TRUE(stand_in.listening());
    const Result r = box.run({"--no-ui", "--service-only"}, ownPath(box));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Kestrune Beta: " + kNoAnswer, 0), 0u) << r.err;
  }
  // The same reply without the NUL is this save's service, reused.
  const StandInService stand_in(
      box, box.multiplayer + "/service.json",
      {{"KESTRUNE_STUB_REPLY_TEXT", soundReply(box)}});
  ASSERT_TRUE(stand_in.listening());
  const Result r = box.run({"--no-ui", "--service-only"}, ownPath(box));
  EXPECT_EQ(r.status, 0) << r.err;
}

// A primary profile the reader takes whose manifest it would refuse: every
// launch says so and writes nothing, so once the player mends the profile
// the next launch imports it.
TEST(ReaderE2E, ProfileTooDeepToImportLeavesTheSaveAsItWas) {
  Sandbox box;
  markMigrated(box);
  const std::string profile = box.game_folder + "/profile.json";
  writeFile(profile,
            R"({"format": "kestrune.local_profile", "version": 2, "payload": )"
            R"({"profile_name": "Ada", "deep": )" +
                std::string(510, '[') + std::string(510, ']') + "}}");
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    const Result r = box.run({"--no-ui", "--service-only"}, ownPath(box));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Kestrune Beta: "s + kProfileTooDeep + "\n");
    EXPECT_FALSE(exists(box.multiplayer + "/seed.json"));
    EXPECT_FALSE(exists(box.multiplayer + "/identity-v1.json"));
  }
  writeFile(profile, kProfile);
  const Result r = box.run({"--no-ui", "--service-only"}, ownPath(box));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(box.multiplayer + "/seed.json"));
}

}  // namespace
}  // namespace kestrune::e2e
