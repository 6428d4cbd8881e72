/*
 * Supplies the settlement's ledger id, its clock and its refusals; it keeps no state, and each
 * refusal ends in fail with the match's key in the sentence.
 */
#include "migration/settlement.h"

#include <chrono>

#include "base/error.h"

namespace kestrune {

std::string settlementId(const std::string& match_id) {
  return "settle:" + match_id;
}

[[noreturn]] void failReservedBalance(const std::string& match_id) {
  fail("Invalid reserved balance in match " + match_id +
       ". No migration was committed.");
}
[[noreturn]] void failConflictingEvidence(const std::string& match_id) {
  fail("Match " + match_id +
       " has conflicting settlement evidence. Its backup is preserved; "
       "resolve the state before migration.");
}
[[noreturn]] void failMissingPlayer(const std::string& match_id) {
  fail("Unsettled match " + match_id +
       " references a missing real player. No migration was committed.");
}

double settlementTime() {
  // A duration counted in double keeps the fraction that a cast to whole seconds would drop.
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrune
