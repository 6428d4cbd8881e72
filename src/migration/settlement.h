// The void settlement of open matches that synthetic accounts took part in,
// run by the synthetic-account cleanup before it removes those accounts.
#ifndef KESTRUNE_MIGRATION_SETTLEMENT_H_
#define KESTRUNE_MIGRATION_SETTLEMENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "files/json_document.h"

namespace kestrune {

// A refund never lifts a player's credits above this.
inline constexpr std::int64_t kMaxCredits = 2000000000;

// Hashes std::string and std::string_view alike, so that a set of ids can be
// searched with a part of a key without copying it.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const noexcept {
    return std::hash<std::string_view>{}(id);
  }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

// The ledger entry id of the settlement of `match_id`.
std::string settlementId(const std::string& match_id);

// The three ways a settlement is refused, each naming the match by its key.
[[noreturn]] void failReservedBalance(const std::string& match_id);
[[noreturn]] void failConflictingEvidence(const std::string& match_id);
[[noreturn]] void failMissingPlayer(const std::string& match_id);

// What a void result and its ledger entry give as the reason.
inline constexpr const char* kVoidReason = "archived_synthetic_opponent";

// Voids every unsettled match of `matches` (an object of match objects) that
// has a synthetic player: each real player, however often listed, gets back a
// wager's stake once, has the match's car released and is moved off the
// match; the match gets a void result and one ledger entry is appended to
// `ledger` (an array of entry objects). Members of `matches` and elements of
// `ledger` that are not objects take no part and stay as they are.
// `accounts` is the database's object of account objects. Fails with a
// LaunchError at the first match that cannot be settled cleanly; the changes
// made until then are left in the arguments, so a caller must then discard
// them. Linear in the sizes of the three inputs.
// Every result's "settled_at" and ledger entry's "created_at" is `now`, the
// one reading of the clock for the run; without it the clock is read once
// here.
void settleSyntheticMatches(Json& matches, Json& ledger, Json& accounts,
                            const IdSet& synthetic_ids, double now);
void settleSyntheticMatches(Json& matches, Json& ledger, Json& accounts,
                            const IdSet& synthetic_ids);

// Unix time in seconds, with a fraction.
double settlementTime();

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_SETTLEMENT_H_
