// The database check a launch runs before it starts the service: the same
// verdict as `readDatabase`, reached while streaming the file, so neither
// time nor memory goes into a tree that would be dropped at once.
#ifndef KESTRUNE_SAVE_DATABASE_CHECK_H_
#define KESTRUNE_SAVE_DATABASE_CHECK_H_

#include <string>

namespace kestrune {

// True exactly when `isValidDatabase(document::read(path))` would be (a
// failing read counting as false), with memory that does not grow with the
// file: "version" and "accounts" as the last member of each name decides,
// the reader's depth limit and its parse errors. A failure that allows no
// fallback (an unsafe file, a read the system refused, no memory) is thrown
// as the reader's, as in readDatabase.
bool isValidDatabaseFile(const std::string& path);

// Passes when the database at `path` or, failing that, its backup at
// `path` + ".bak" is usable; otherwise fails with kInvalidDatabase. The
// backup is opened only when the database fails. Writes nothing.
void checkDatabase(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_DATABASE_CHECK_H_
