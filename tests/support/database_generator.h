// Realistic multiplayer databases of a chosen size for the tests and the
// benchmarks: many accounts, a share of them synthetic, matches with wagers
// and cars (some still open against synthetic players), a ledger of settled
// matches, messages, invitations and operations. The cleanup settles and
// removes every synthetic account of one without a failure.
#ifndef KESTRUNE_TESTS_SUPPORT_DATABASE_GENERATOR_H_
#define KESTRUNE_TESTS_SUPPORT_DATABASE_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace kestrune::testing {

struct DatabaseShape {
  std::size_t accounts = 1000;
  double synthetic_share = 0.08;  // accounts with "is_test": true
  double open_share = 0.10;       // matches not settled yet
  std::uint64_t seed = 42;
};

// The same shape and seed always give the same database.
Json generateDatabase(const DatabaseShape& shape);

// A database whose pretty-printed form is close to `bytes`: the account
// count is scaled from a small sample.
Json generateDatabaseOfSize(std::size_t bytes, std::uint64_t seed = 42);

// A database of `accounts` small accounts (a name, a short profile, a share
// synthetic) with a few open matches between them and nothing else.
Json generateSmallAccounts(std::size_t accounts, std::uint64_t seed = 42);

// A database of a few accounts and a ledger of `entries` small entries.
Json generateLedger(std::size_t entries, std::uint64_t seed = 42);

// The text of a usable database (version 1, no accounts) whose ledger holds
// `entries` small settled entries: about 50 bytes of text each, many times
// that once parsed into a tree. Written as text, so that making it takes
// little memory of the test's own.
std::string denseLedgerDatabase(std::size_t entries);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_DATABASE_GENERATOR_H_
