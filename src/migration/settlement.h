// The rules of the void settlement of open matches that synthetic accounts
// took part in, which the synthetic-account cleanup runs before it removes
// those accounts (migration/cleanup_plan_model.h): the credit cap, the ledger
// entry's id and reason, the three refusals and the settlement's clock.
#ifndef KESTRUNE_MIGRATION_SETTLEMENT_H_
#define KESTRUNE_MIGRATION_SETTLEMENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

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

// Unix time in seconds, with a fraction.
double settlementTime();

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_SETTLEMENT_H_
