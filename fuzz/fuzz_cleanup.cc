// Fuzzes the synthetic-account cleanup with its settlement on a database.
// It either fails with one of its own sentences, or yields a usable database
// in which no removed account is still referred to by a well-formed record:
// an account's lists, a message, an invitation, an operation or an
// unsettled match.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "migration/cleanup.h"
#include "migration/database.h"
#include "store/json_document.h"

namespace {

using kestrune::Json;

[[noreturn]] void broken(const std::string& what, const Json& where) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(),
               where.dump().substr(0, 2000).c_str());
  std::abort();
}

bool namesRemoved(const Json& list, const std::set<std::string>& removed) {
  for (const auto& id : list) {
    if (removed.count(id.get<std::string>()) != 0) return true;
  }
  return false;
}

std::string stringField(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>()
                                               : std::string();
}

void checkNoReferences(const Json& db, const std::set<std::string>& removed) {
  for (const auto& [id, account] : db["accounts"].items()) {
    if (removed.count(id) != 0) broken("removed account kept", account);
    if (account.contains("active_test_racer_id"))
      broken("test racer kept", account);
    for (const char* list : {"blocked", "muted"}) {
      const auto it = account.find(list);
      if (it != account.end() && kestrune::isStringArray(*it) &&
          namesRemoved(*it, removed)) {
        broken(std::string(list) + " names a removed account", account);
      }
    }
  }
  if (const auto messages = db.find("messages");
      messages != db.end() && messages->is_object()) {
    bool well_formed = true;
    for (const auto& list : *messages) {
      well_formed =
          well_formed && list.is_array() && kestrune::allObjects(list);
    }
    if (well_formed) {
      for (const auto& list : *messages) {
        for (const auto& message : list) {
          if (removed.count(stringField(message, "sender_id")) != 0) {
            broken("message from a removed account", message);
          }
        }
      }
    }
  }
  if (const auto invitations = db.find("invitations");
      invitations != db.end() && invitations->is_object() &&
      kestrune::allObjects(*invitations)) {
    for (const auto& invitation : *invitations) {
      if (removed.count(stringField(invitation, "sender_id")) != 0 ||
          removed.count(stringField(invitation, "recipient_id")) != 0) {
        broken("invitation of a removed account", invitation);
      }
    }
  }
  if (const auto operations = db.find("operations");
      operations != db.end() && operations->is_object() &&
      kestrune::allObjects(*operations)) {
    for (const auto& [key, operation] : operations->items()) {
      const auto colon = key.find(':');
      if (colon != std::string::npos &&
          removed.count(key.substr(0, colon)) != 0) {
        broken("operation of a removed account", operation);
      }
    }
  }
  const Json& matches = db["matches"];
  if (matches.is_object() && kestrune::allObjects(matches)) {
    for (const auto& match : matches) {
      const auto players = match.find("players");
      const auto settled = match.find("settled");
      const bool open = settled == match.end() || *settled != true;
      if (open && players != match.end() && kestrune::isStringArray(*players) &&
          namesRemoved(*players, removed)) {
        broken("open match with a removed account", match);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json db;
  try {
    db = kestrune::parseJson(
        std::string_view(reinterpret_cast<const char*>(data), size), "input");
  } catch (const kestrune::JsonParseError&) {
    return 0;
  }
  if (!kestrune::isValidDatabase(db)) return 0;
  std::vector<std::string> removed;
  try {
    removed = kestrune::removeSyntheticAccounts(db);
  } catch (const kestrune::LaunchError& e) {
    const std::string text = e.description;
    const bool own =
        text.find("has conflicting settlement evidence") != std::string::npos ||
        text.find("references a missing real player") != std::string::npos ||
        text.find("Invalid reserved balance in match") != std::string::npos;
    if (!own) broken("unexpected failure " + text, Json());
    return 0;
  }
  if (!kestrune::isValidDatabase(db)) broken("cleaned database unusable", db);
  // The result must survive the writer's serialiser, as the file would.
  (void)db.dump(2);
  checkNoReferences(db, std::set<std::string>(removed.begin(), removed.end()));
  return 0;
}
