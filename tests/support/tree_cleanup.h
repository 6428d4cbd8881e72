// The tree-based cleanup: the synthetic-account cleanup and the void
// settlement written plainly over the document reader's tree. The launcher
// plans the cleanup over its parsed text (migration/cleanup_plan.h); this
// is the oracle the tests, the fuzzers and the benchmarks hold the plan to.
#ifndef KESTRUNE_TESTS_SUPPORT_TREE_CLEANUP_H_
#define KESTRUNE_TESTS_SUPPORT_TREE_CLEANUP_H_

#include <string>
#include <vector>

#include "base/json.h"
#include "migration/cleanup_plan.h"
#include "migration/settlement.h"

namespace kestrune::testing {

// Voids every unsettled match of `matches` (an object of match objects) that
// has a synthetic player: each real player, however often listed, gets back a
// wager's stake once, has the match's car released and is moved off the
// match; the match gets a void result and one ledger entry is appended to
// `ledger` (an array of entry objects). Members of `matches` and elements of
// `ledger` that are not objects take no part and stay as they are.
// `accounts` is the database's object of account objects. Fails with a
// LaunchError at the first match that cannot be settled cleanly; the changes
// made until then are left in the arguments. Every result's "settled_at" and
// ledger entry's "created_at" is `now`; without it the clock is read once.
void settleSyntheticMatches(Json& matches, Json& ledger, Json& accounts,
                            const IdSet& synthetic_ids, double now);
void settleSyntheticMatches(Json& matches, Json& ledger, Json& accounts,
                            const IdSet& synthetic_ids);

// The in-memory part of the cleanup on a usable database: settles the
// synthetic accounts' open matches, then removes the accounts and their
// lists, messages, invitations and operations. Everything else is carried
// through as it was. Returns the removed ids in the order of "accounts". On
// failure `database` is left half-changed and must be dropped.
std::vector<std::string> removeSyntheticAccounts(Json& database, double now);
std::vector<std::string> removeSyntheticAccounts(Json& database);

// What a cleanup makes of a database: the cleaned text as the writer writes
// it, or "failed: " and the failure's sentence; the removed ids either way.
struct CleanupOutcome {
  std::string text;
  std::vector<std::string> removed;
  bool operator==(const CleanupOutcome&) const = default;
};

// The tree-based cleanup of `database`, and the plan's over `plan` (which
// must be usable), with `now` as the settlement time; "db" names the
// database in failures.
CleanupOutcome cleanedByTree(Json database, double now);
CleanupOutcome cleanedByPlan(CleanupPlan& plan, double now);

// `text` padded for the cleanup's parsers.
fm::PaddedContent paddedForCleanup(std::string_view text);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_TREE_CLEANUP_H_
