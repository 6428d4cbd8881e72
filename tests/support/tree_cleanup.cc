#include "support/tree_cleanup.h"

#include <cstring>
#include <string_view>

#include "base/error.h"
#include "files/json_document.h"
#include "json/json_writer.h"
#include "migration/id_prefixes.h"

namespace kestrune::testing {

namespace {

constexpr const char* kReason = kVoidReason;

// The match's synthetic players make it a candidate; a match without usable
// players is skipped, never refused.
bool hasSyntheticPlayer(const Json& match, const IdSet& synthetic_ids) {
  const auto players = match.find("players");
  if (players == match.end() || !isStringArray(*players)) return false;
  for (const Json& player : *players) {
    if (synthetic_ids.contains(player.get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

// Every settlement id the ledger already holds, gathered once so that no
// match searches the ledger.
IdSet ledgerIds(const Json& ledger) {
  IdSet ids;
  for (const Json& entry : ledger) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) {
      ids.insert(id->get<std::string>());
    }
  }
  return ids;
}

// Returns the wager's stake to the player's credits, within kMaxCredits.
void refundStake(Json& profile, std::int64_t stake,
                 const std::string& match_id) {
  const auto credits = profile.find("credits");
  if (credits == profile.end()) failReservedBalance(match_id);
  const auto balance = integerValue(*credits);
  if (!balance || stake < 0 || *balance < 0 || stake > kMaxCredits - *balance) {
    failReservedBalance(match_id);
  }
  *credits = *balance + stake;
}

class Settlement {
 public:
  Settlement(Json& ledger, Json& accounts, const IdSet& synthetic_ids,
             double now)
      : now_(now),
        ledger_(ledger),
        accounts_(accounts),
        synthetic_ids_(synthetic_ids),
        settled_ids_(ledgerIds(ledger)) {}

  void settle(const std::string& match_id, Json& match) {
    const std::string settlement = settlementId(match_id);
    if (settled_ids_.contains(settlement)) failConflictingEvidence(match_id);
    const auto stake_value = match.find("stake");
    const std::int64_t stake =
        stake_value == match.end() ? 0 : integerValue(*stake_value).value_or(0);
    const auto type = match.find("type");
    const bool wager = type != match.end() && type->is_string() &&
                       type->get_ref<const std::string&>() == "wager";
    const auto cars = match.find("cars");
    const Json* match_cars =
        cars != match.end() && isObjectOfObjects(*cars) ? &*cars : nullptr;
    Json refunds = Json::object();

    IdSet seen;
    for (const Json& player : match["players"]) {
      const auto& id = player.get_ref<const std::string&>();
      // A player listed twice had the stake reserved once: settled once.
      if (synthetic_ids_.contains(id) || !seen.insert(id).second) continue;
      Json& account = realAccount(id, match_id);
      Json& profile = account["profile"];
      if (wager) {
        refundStake(profile, stake, match_id);
        refunds[id] = stake;
      }
      if (match_cars != nullptr) releaseCar(*match_cars, id, profile);
      const auto current = account.find("match_id");
      if (current != account.end() && current->is_string() &&
          current->get_ref<const std::string&>() == match_id) {
        *current = "";
      }
      account["last_match_id"] = match_id;
    }

    match["status"] = "void";
    match["settled"] = true;
    Json result = {
        {"match_id", match_id},
        {"winner_id", ""},
        {"void", true},
        {"reason", kReason},
        {"type", type != match.end() ? *type : Json("fun")},
        {"distance", valueOr(match, "distance", "quarter_mile")},
        {"stake", stake},
        {"credits_delta", refunds},
        {"transferred_vehicle_id", ""},
        {"settled_at", now_},
    };
    match["result"] = std::move(result);
    ledger_.push_back(Json{
        {"id", settlement},
        {"type", "void"},
        {"credits", std::move(refunds)},
        {"detail", {{"reason", kReason}}},
        {"created_at", now_},
    });
    settled_ids_.insert(settlement);
  }

  // Each garage touched is mirrored into "vehicle_profiles" once, at the end:
  // the result is the same as after every match, without copying a garage
  // once per match.
  void mirrorGarages() {
    for (const std::string& id : garages_) {
      Json& profile = accounts_.find(id)->at("profile");
      profile["vehicle_profiles"] = profile["vehicle_instances"];
    }
  }

 private:
  static Json valueOr(const Json& match, const char* key, const char* absent) {
    const auto it = match.find(key);
    return it != match.end() ? *it : Json(absent);
  }

  Json& realAccount(const std::string& id, const std::string& match_id) {
    const auto account =
        accounts_.is_object() ? accounts_.find(id) : accounts_.end();
    if (account == accounts_.end() || !account->is_object() ||
        account->empty()) {
      failMissingPlayer(match_id);
    }
    const auto profile = account->find("profile");
    if (profile == account->end() || !profile->is_object()) {
      failMissingPlayer(match_id);
    }
    return *account;
  }

  // Frees the car the player brought, when the match names one.
  void releaseCar(const Json& cars, const std::string& id, Json& profile) {
    const auto car = cars.find(id);
    if (car == cars.end()) return;
    const auto instance = car->find("instance_id");
    if (instance == car->end() || !instance->is_string()) return;

    // A garage of another shape is left as it was: emptying it would lose
    // the player's cars. Only a missing one starts empty.
    const auto existing = profile.find("vehicle_instances");
    if (existing != profile.end() && !isObjectOfObjects(*existing)) return;
    Json& garage = profile["vehicle_instances"];
    garages_.insert(id);
    if (garage.is_null()) garage = Json::object();
    const auto vehicle = garage.find(instance->get_ref<const std::string&>());
    if (vehicle != garage.end()) (*vehicle)["active_race"] = false;
  }

  double now_;
  Json& ledger_;
  Json& accounts_;
  const IdSet& synthetic_ids_;
  IdSet settled_ids_;
  IdSet garages_;  // players whose "vehicle_instances" the car step wrote
};

// A record's account reference; a missing or non-string one reads as "".
std::string_view idField(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A collection of the database that the settlement works on: "matches" when
// it is an object, "ledger" when it is an array, whatever their elements. The
// settlement passes over elements that are not objects, so one malformed
// element neither hides a match's settlement evidence nor leaves its stakes
// reserved. A collection of the expected kind is moved out and back, never
// copied; an absent one starts empty; one of another kind is settled as
// empty and stays in the database as it was read, so that its value is not
// lost.
class Section {
 public:
  Section(Json& database, const char* key, Json empty)
      : database_(database), key_(key) {
    const auto it = database.find(key);
    if (it != database.end() && it->type() == empty.type()) {
      value_ = std::move(*it);
    } else {
      keep_original_ = it != database.end();
      value_ = std::move(empty);
    }
  }

  Json& value() { return value_; }

  void storeBack() {
    if (!keep_original_) database_[key_] = std::move(value_);
  }

 private:
  Json& database_;
  const char* key_;
  Json value_;
  bool keep_original_ = false;
};

void removeIdsFromList(Json& account, const char* key, const IdSet& ids) {
  const auto list = account.find(key);
  if (list == account.end() || !isStringArray(*list)) return;
  std::erase_if(list->get_ref<Json::array_t&>(), [&](const Json& id) {
    return ids.contains(id.get_ref<const std::string&>());
  });
}

void cleanAccounts(Json& accounts, const std::vector<std::string>& removed,
                   const IdSet& ids) {
  for (const std::string& id : removed) accounts.erase(id);
  for (Json& account : accounts) {
    account.erase("active_test_racer_id");
    removeIdsFromList(account, "blocked", ids);
    removeIdsFromList(account, "muted", ids);
  }
}

void cleanMessages(Json& database, const IdSet& ids) {
  const auto messages = database.find("messages");
  if (messages == database.end() || !messages->is_object()) return;
  for (const Json& thread : *messages) {
    if (!isArrayOfObjects(thread)) return;
  }
  for (Json& thread : *messages) {
    std::erase_if(thread.get_ref<Json::array_t&>(), [&](const Json& message) {
      return ids.contains(idField(message, "sender_id"));
    });
  }
}

void cleanInvitations(Json& database, const IdSet& ids) {
  const auto invitations = database.find("invitations");
  if (invitations == database.end() || !isObjectOfObjects(*invitations)) {
    return;
  }
  std::erase_if(invitations->get_ref<Json::object_t&>(), [&](const auto& it) {
    return ids.contains(idField(it.second, "sender_id")) ||
           ids.contains(idField(it.second, "recipient_id"));
  });
}

// An operation belongs to an account when its key begins with the account's
// id and ":".
void cleanOperations(Json& database, const IdPrefixes& owners) {
  const auto operations = database.find("operations");
  if (operations == database.end() || !isObjectOfObjects(*operations)) return;
  std::erase_if(operations->get_ref<Json::object_t&>(),
                [&](const auto& it) { return owners.ownsKey(it.first); });
}

}  // namespace

void settleSyntheticMatches(Json& matches, Json& ledger, Json& accounts,
                            const IdSet& synthetic_ids) {
  settleSyntheticMatches(matches, ledger, accounts, synthetic_ids,
                         settlementTime());
}

void settleSyntheticMatches(Json& matches, Json& ledger, Json& accounts,
                            const IdSet& synthetic_ids, double now) {
  Settlement settlement(ledger, accounts, synthetic_ids, now);
  for (auto it = matches.begin(); it != matches.end(); ++it) {
    Json& match = *it;
    if (!match.is_object() || match.empty() ||
        !hasSyntheticPlayer(match, synthetic_ids)) {
      continue;
    }
    const auto settled = match.find("settled");
    if (settled != match.end() && settled->is_boolean() &&
        settled->get<bool>()) {
      continue;
    }
    settlement.settle(it.key(), match);
  }
  settlement.mirrorGarages();
}

std::vector<std::string> removeSyntheticAccounts(Json& database) {
  return removeSyntheticAccounts(database, settlementTime());
}

std::vector<std::string> removeSyntheticAccounts(Json& database, double now) {
  Json& accounts = database["accounts"];
  std::vector<std::string> removed;
  IdSet ids;
  for (auto it = accounts.begin(); it != accounts.end(); ++it) {
    if (!it->empty() && isTrue(*it, "is_test")) {
      removed.push_back(it.key());
      ids.insert(it.key());
    }
  }

  Section matches(database, "matches", Json::object());
  Section ledger(database, "ledger", Json::array());
  settleSyntheticMatches(matches.value(), ledger.value(), accounts, ids, now);
  matches.storeBack();
  ledger.storeBack();

  cleanAccounts(accounts, removed, ids);
  cleanMessages(database, ids);
  cleanInvitations(database, ids);
  cleanOperations(database, IdPrefixes(removed));
  return removed;
}

namespace {

std::string failure(const LaunchError& e) { return "failed: " + e.description; }

}  // namespace

CleanupOutcome cleanedByTree(Json database, double now) {
  CleanupOutcome outcome;
  try {
    outcome.removed = removeSyntheticAccounts(database, now);
    if (!document::withinDepthLimit(database)) document::failTooDeep("db");
    JsonWriter out("db");
    out.value(database);
    out.finish();
    outcome.text = out.text();
  } catch (const LaunchError& e) {
    outcome.text = failure(e);
  }
  return outcome;
}

CleanupOutcome cleanedByPlan(CleanupPlan& plan, double now) {
  CleanupOutcome outcome;
  try {
    outcome.removed = plan.plan(now);
    if (!plan.withinDepthLimit()) document::failTooDeep("db");
    JsonWriter out("db");
    plan.write(out);
    out.finish();
    outcome.text = out.text();
  } catch (const LaunchError& e) {
    outcome.text = failure(e);
  }
  return outcome;
}

fm::PaddedContent paddedForCleanup(std::string_view text) {
  fm::PaddedContent content;
  content.buffer = platform::PageBuffer(text.size() + kCleanupPadding);
  if (!text.empty()) {
    std::memcpy(content.buffer.data(), text.data(), text.size());
  }
  content.size = text.size();
  return content;
}

}  // namespace kestrune::testing
