// Plain readings of the multiplayer database and its backup over the
// document reader's tree, which the tests and the benchmarks hold the
// launcher's own readings to (save/database.h, save/database_check.h).
#ifndef KESTRUNE_TESTS_SUPPORT_DATABASE_ORACLE_H_
#define KESTRUNE_TESTS_SUPPORT_DATABASE_ORACLE_H_

#include <string>

#include "base/json.h"

namespace kestrune::testing {

// The database at `path`, or failing that its backup at `path` + ".bak".
// A copy that is missing, not JSON or of the wrong shape gives way to the
// other (allowsFallback); when neither is usable it fails with
// kInvalidDatabase. Any other failure is the reader's own, naming the file:
// a pipe, device, folder or dangling link in its place (unsafe), a read the
// system refused (io), no memory (resource). Writes nothing.
Json readDatabase(const std::string& path);

// Passes when the database at `path` or, failing that, its backup is usable
// by isValidDatabaseFile; otherwise fails with kInvalidDatabase. The backup
// is opened only when the database fails. Writes nothing.
void checkDatabase(const std::string& path);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_DATABASE_ORACLE_H_
