// Fuzzes the synthetic-account cleanup with its settlement on a database, as
// the launch runs it: planned over the parsed text and written out.
// It either fails with one of its own sentences, or yields a usable database
// in which no removed account is still referred to by a well-formed record:
// an account's lists, a message, an invitation, an operation or an
// unsettled match. Its settlement must also match the database as read:
// each open match with a synthetic player settled once, with one ledger
// entry; each real player's credits raised by exactly its stakes in those
// wagers, once per match however often listed; and every element it does
// not settle, object or not, kept as read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "files/json_document.h"
#include "json/json_writer.h"
#include "migration/cleanup_plan.h"
#include "migration/settlement.h"
#include "save/database.h"
#include "support/tree_cleanup.h"

namespace {

using kestrune::Json;

// Ends the process with abort(), which the fuzzer takes as a finding for the current input. The
// printed value is cut at 2000 characters, so a large one may show incomplete.
[[noreturn]] void broken(const std::string& what, const Json& where) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(),
               where.dump().substr(0, 2000).c_str());
  std::abort();
}

// `list` must hold only strings, since get<std::string>() throws on anything else; callers test
// isStringArray first.
bool namesRemoved(const Json& list, const std::set<std::string>& removed) {
  for (const auto& id : list) {
    if (removed.count(id.get<std::string>()) != 0) return true;
  }
  return false;
}

// A missing member and one that is not a string both come back as an empty string, so callers can
// compare the result without a type check.
std::string stringField(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>()
                                               : std::string();
}

// Reads "accounts" and "matches" without looking them up first, so it may run only on a database
// isValidDatabase has accepted. The other sections are optional and are searched only when their
// shape is the expected one.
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
    // All or nothing: a single list that is not an array of objects exempts the whole "messages"
    // section from the check, not just that list.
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
      // The text before the first colon is compared as the account id: "u1:join:2" belongs to
      // "u1". A key without a colon names no account and is passed over.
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
      // Only the boolean true closes a match; a missing "settled" or any other value leaves it
      // open.
      const bool open = settled == match.end() || *settled != true;
      if (open && players != match.end() && kestrune::isStringArray(*players) &&
          namesRemoved(*players, removed)) {
        broken("open match with a removed account", match);
      }
    }
  }
}

// What the settlement has to do, worked out from the database as read.
struct Expected {
  std::map<std::string, std::int64_t> gains;  // account id to credits gained
  // A match that is no wager is present too, with an empty object, because it must still be voided
  // and entered in the ledger.
  std::map<std::string, Json> refunds;        // settled match id to refunds
};

// Works from the parsed input alone and asks the plan nothing, so an error in the plan cannot
// carry over into what it is checked against.
Expected expectedSettlement(const Json& db) {
  std::set<std::string> synthetic;
  for (const auto& [id, account] : db["accounts"].items()) {
    if (!account.empty() && account.contains("is_test") &&
        account["is_test"] == true) {
      synthetic.insert(id);
    }
  }
  Expected expected;
  const auto matches = db.find("matches");
  if (matches == db.end() || !matches->is_object()) return expected;
  for (const auto& [id, match] : matches->items()) {
    if (!match.is_object() || match.empty()) continue;
    const auto players = match.find("players");
    if (players == match.end() || !kestrune::isStringArray(*players)) continue;
    // From here on the match has at least one synthetic player; matches among real players alone
    // are expected to stay as they were.
    if (!namesRemoved(*players, synthetic)) continue;
    const auto settled = match.find("settled");
    if (settled != match.end() && *settled == true) continue;
    const auto type = match.find("type");
    const bool wager = type != match.end() && *type == "wager";
    const auto stake_value = match.find("stake");
    // A missing stake, or one integerValue gives no integer for, counts as 0: the match is still
    // settled, but moves no credits.
    const std::int64_t stake =
        stake_value == match.end()
            ? 0
            : kestrune::integerValue(*stake_value).value_or(0);
    // Starts as an empty object, not null: member() gives null for an absent value, so a settled
    // match that lacks its record of refunds does not pass as one with no refunds.
    Json refunds = Json::object();
    for (const auto& player : *players) {
      const std::string p = player.get<std::string>();
      // A repeated player is skipped through the refund already noted: players ["a", "a", "bot"]
      // with stake 50 and "bot" synthetic give {"a": 50}, not 100.
      if (synthetic.count(p) != 0 || refunds.contains(p)) continue;
      if (wager) {
        refunds[p] = stake;
        // Adds up over matches: wagers of 50 and 30 with the same real player make a gain of 80.
        expected.gains[p] += stake;
      }
    }
    expected.refunds[id] = refunds;
  }
  return expected;
}

// `object`'s member `key`, or null when there is none.
const Json& member(const Json& object, const std::string& key) {
  // Static, so the reference returned for an absent member stays valid after the call. Otherwise
  // the reference points into `object`, which must outlive its use.
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The account's credits, or null when it has none.
Json credits(const Json& account) {
  const auto profile = account.find("profile");
  if (profile == account.end() || !profile->is_object()) return nullptr;
  const auto it = profile->find("credits");
  return it == profile->end() ? Json() : *it;
}

// Compares accounts, then matches, then the ledger. `expected` must have been worked out from
// `before`, not from the cleaned database.
void checkSettlement(const Json& before, const Json& after,
                     const Expected& expected) {
  for (const auto& [id, account] : after.at("accounts").items()) {
    const auto gain = expected.gains.find(id);
    const Json was = credits(member(before.at("accounts"), id));
    const Json now = credits(account);
    // A gain of 0, as from a wager with stake 0, is treated like no gain: the credits must equal
    // the old value as it stands, even if that is missing or no integer.
    if (gain == expected.gains.end() || gain->second == 0) {
      if (now != was) broken("credits changed without a refund", account);
      continue;
    }
    const auto old_balance = kestrune::integerValue(was);
    const auto new_balance = kestrune::integerValue(now);
    // Both balances are tested before they are dereferenced. With 100 credits before and a gain of
    // 80, only 180 passes, and only if it is within kMaxCredits.
    if (!old_balance || !new_balance ||
        *new_balance != *old_balance + gain->second ||
        *new_balance > kestrune::kMaxCredits) {
      broken("credits do not gain exactly the stakes", account);
    }
  }

  const auto old_matches = before.find("matches");
  const Json& matches = after.at("matches");
  // "matches" that is not an object cannot be settled and must come through unchanged. If the
  // input had none at all, there is nothing to compare.
  if (old_matches != before.end() && !old_matches->is_object()) {
    if (matches != *old_matches)
      broken("matches of another kind changed", matches);
  } else if (old_matches != before.end()) {
    for (const auto& [id, match] : old_matches->items()) {
      const auto refunds = expected.refunds.find(id);
      if (refunds == expected.refunds.end()) {
        if (member(matches, id) != match) {
          broken("unsettled match changed", match);
        }
        continue;
      }
      const Json& settled = member(matches, id);
      // Nested member() calls turn any missing level into null, so an incomplete settlement is
      // reported as a mismatch instead of throwing.
      if (member(settled, "settled") != true ||
          member(settled, "status") != "void" ||
          member(member(settled, "result"), "credits_delta") !=
              refunds->second) {
        broken("match not voided with its refunds", settled);
      }
    }
  }

  const auto old_ledger = before.find("ledger");
  const Json& ledger = after.at("ledger");
  // A ledger that is not an array takes no entries, so the count and entry checks below do not
  // apply to it.
  if (old_ledger != before.end() && !old_ledger->is_array()) {
    if (ledger != *old_ledger) broken("ledger of another kind changed", ledger);
    return;
  }
  // New entries are expected after the old ones: with 3 old elements and 2 settled matches the
  // ledger must have 5, the first 3 in their old places.
  const std::size_t kept = old_ledger == before.end() ? 0 : old_ledger->size();
  if (ledger.size() != kept + expected.refunds.size()) {
    broken("ledger entries missing or extra", ledger);
  }
  for (std::size_t i = 0; i < kept; ++i) {
    if (ledger[i] != (*old_ledger)[i])
      broken("ledger element changed", ledger[i]);
  }
  // Counts ids over the whole ledger, old elements included, so a new entry that repeats an id
  // already there is caught as well.
  std::map<std::string, int> settlements;
  for (const auto& entry : ledger) {
    if (entry.is_object()) ++settlements[stringField(entry, "id")];
  }
  for (std::size_t i = kept; i < ledger.size(); ++i) {
    const std::string id = stringField(ledger[i], "id");
    // The id must begin with "settle:", whose 7 characters are dropped to get the match id:
    // "settle:m1" looks up "m1".
    const auto refunds = id.rfind("settle:", 0) == 0
                             ? expected.refunds.find(id.substr(7))
                             : expected.refunds.end();
    // There are as many new entries as settled matches, so requiring a known match and an
    // unrepeated id for each pairs them one to one.
    if (refunds == expected.refunds.end() || settlements[id] != 1 ||
        member(ledger[i], "credits") != refunds->second) {
      broken("settlement entry wrong or not alone", ledger[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json db;
  try {
    db = kestrune::parseJson(
        std::string_view(reinterpret_cast<const char*>(data), size), "input");
  } catch (const kestrune::LaunchError& e) {
    // Malformed text is an ordinary outcome for fuzzed input; an error of any other kind is let
    // through and stops the run.
    if (e.kind != kestrune::ErrorKind::kMalformed) throw;
    return 0;
  }
  if (!kestrune::isValidDatabase(db)) return 0;
  // Kept because `db` is replaced below by the cleaned database, and the settlement check needs
  // both.
  const Json before = db;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kestrune::CleanupPlan plan(kestrune::testing::paddedForCleanup(text));
  // Where the plan judges otherwise, fuzz_cleanup_plan tells.
  if (plan.usability() != kestrune::CleanupPlan::Usability::kUsable) return 0;
  std::vector<std::string> removed;
  try {
    removed = plan.plan(kestrune::settlementTime());
    // A result too deep for the reader is refused, as the launch refuses it.
    if (!plan.withinDepthLimit()) return 0;
    kestrune::JsonWriter out("input");
    plan.write(out);
    out.finish();
    // The checks look at the written text read back, not at the plan's own state. Output that does
    // not parse lands in the catch below and is reported as an unexpected failure.
    db = kestrune::parseJson(out.text(), "output");
  } catch (const kestrune::LaunchError& e) {
    const std::string text = e.description;
    // The sentences with which the cleanup may refuse a database; any other failure counts as a
    // finding.
    const bool own =
        text.find("has conflicting settlement evidence") != std::string::npos ||
        text.find("references a missing real player") != std::string::npos ||
        text.find("Invalid reserved balance in match") != std::string::npos;
    if (!own) broken("unexpected failure " + text, Json());
    return 0;
  }
  // Must come before the two checks below, which rely on the sections of a valid database being
  // there.
  if (!kestrune::isValidDatabase(db)) broken("cleaned database unusable", db);
  checkNoReferences(db, std::set<std::string>(removed.begin(), removed.end()));
  checkSettlement(before, db, expectedSettlement(before));
  return 0;
}
