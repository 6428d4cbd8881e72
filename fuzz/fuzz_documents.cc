// Fuzzes the JSON document reader and every file validator on one input.
// Each validator must either accept or fail with its own error, and never
// change the file it validated; a parse error must quote nothing of the
// text; the streaming database check must agree with the full read; a seed
// manifest imported from the input as a primary profile must read back.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/error.h"
#include "profiles/access_file.h"
#include "profiles/identity.h"
#include "profiles/primary_profile.h"
#include "profiles/seed_manifest.h"
#include "save/database.h"
#include "save/database_check.h"
#include "files/json_document.h"
#include "support/scratch_folder.h"

namespace {

// A folder of this process, made once and removed at exit.
const std::string& folder() {
  static const kestrune::testing::ScratchFolder scratch("kestrune-fuzz");
  return scratch.root();
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data),
            static_cast<std::streamsize>(size));
}

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text with each letter that JSON gives no meaning of its own (none
// outside a string, none but itself inside one: no escape, hex digit,
// literal or exponent) moved one place along a fixed cycle. The parser
// refuses the new text exactly where and why it refuses the old one, so a
// parse error that differs between the two quotes what it read.
std::string relabelled(std::string text) {
  static const std::string cycle = "ghijkmopqvwxyzGHIJKLMNOPQRSTUVWXYZ";
  for (char& c : text) {
    if (const auto at = cycle.find(c); at != std::string::npos) {
      c = cycle[(at + 1) % cycle.size()];
    }
  }
  return text;
}

// The parse error for `text`, or nothing when it parses.
std::string parseFailure(const std::string& text) {
  try {
    (void)kestrune::parseJson(text, "input");
  } catch (const kestrune::LaunchError& e) {
    if (e.kind != kestrune::ErrorKind::kMalformed) throw;
    return e.what();
  }
  return "";
}

// Runs `step` on the input stored at `path`; it may fail, but only with an
// error of its own, and must leave the file as it was.
template <typename Step>
void validate(const std::string& path, const uint8_t* data, size_t size,
              Step step) {
  put(path, data, size);
  try {
    step();
  } catch (const std::exception&) {
  }
  if (get(path) != std::string(reinterpret_cast<const char*>(data), size)) {
    std::fprintf(stderr, "a validator changed %s\n", path.c_str());
    std::abort();
  }
  std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string& dir = folder();
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The parser alone, in memory, as for a reply; its errors quote nothing.
  const std::string failure = parseFailure(input);
  if (failure != parseFailure(relabelled(input))) {
    std::fprintf(stderr, "a parse error quotes its text: %s\n",
                 failure.c_str());
    std::abort();
  }

  // The database: tree and streaming forms must agree.
  const std::string store = dir + "/service.json";
  put(store, data, size);
  bool tree = false;
  try {
    tree = isValidDatabase(document::read(store));
  } catch (const std::exception&) {
  }
  if (tree != isValidDatabaseFile(store)) {
    std::fprintf(stderr, "database checks disagree (tree says %d)\n", tree);
    std::abort();
  }
  std::remove(store.c_str());

  validate(dir + "/local-access.json", data, size,
           [&] { ensureLocalAccess(dir + "/local-access.json"); });
  validate(dir + "/profile.json", data, size,
           [&] { (void)readPrimaryProfile(dir + "/profile.json"); });
  validate(dir + "/identity-v1.json", data, size, [&] {
    (void)ensureIdentity(dir + "/identity-v1.json",
                         "/save/kestrune/profile.json");
  });
  // With no database, an existing manifest is validated and kept.
  validate(dir + "/seed.json", data, size, [&] {
    prepareSeedManifest(dir + "/no-service.json", dir + "/seed.json",
                        dir + "/no-profile.json", dir + "/no-identity.json");
  });
  // With neither, the input as a primary profile is imported; whatever
  // manifest that writes, the next launch must be able to read.
  const std::string imported = dir + "/imported-seed.json";
  const std::string identity = dir + "/imported-identity.json";
  validate(dir + "/profile.json", data, size, [&] {
    prepareSeedManifest(dir + "/no-service.json", imported,
                        dir + "/profile.json", identity);
  });
  if (std::ifstream(imported).good()) {
    try {
      (void)document::read(imported);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "an imported manifest does not read back: %s\n",
                   e.what());
      std::abort();
    }
  }
  std::remove(imported.c_str());
  std::remove(identity.c_str());
  return 0;
}
