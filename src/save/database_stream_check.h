// The database check that streams the file through the reader's own event
// parser: slower than the one of database_check.h, but it takes everything
// the reader takes, in memory that does not grow with the file.
#ifndef KESTRUNE_SAVE_DATABASE_STREAM_CHECK_H_
#define KESTRUNE_SAVE_DATABASE_STREAM_CHECK_H_

#include <string>

namespace kestrune {

// True exactly when `isValidDatabase(document::read(path))` would be (a
// failing read counting as false): "version" and "accounts" as the last
// member of each name decides, the reader's depth limit and its parse
// errors. A failure that allows no fallback (an unsafe file, a read the
// system refused, no memory) is thrown as the reader's.
bool isValidDatabaseStream(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_DATABASE_STREAM_CHECK_H_
