// The database check a launch runs before it starts the service: whether a
// copy of the database is usable (isValidDatabase), found without building
// a tree that would be dropped at once.
#ifndef KESTRUNE_SAVE_DATABASE_CHECK_H_
#define KESTRUNE_SAVE_DATABASE_CHECK_H_

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

// True exactly when `isValidDatabase(document::read(path))` would be (a
// failing read counting as false). The file is read whole and checked with
// simdjson's On-Demand parser; where simdjson refuses the text (a
// byte-order mark, a file over 4 GiB), or no buffer of its size can be had,
// the streaming check decides. A failure that allows no fallback (an unsafe
// file, a read the system refused, no memory for the streaming check
// either) is thrown as the reader's.
bool isValidDatabaseFile(const std::string& path);

// The verdict of the check on `text` as simdjson takes it: every value is
// visited, so whatever simdjson refuses anywhere is found, and the reader's
// depth limit holds. Nothing where simdjson refuses the text or cannot
// parse it; only then may the reader still take it.
// Where `census` is given and a verdict reached, it is set to how many
// values (containers included), keys and numbers the text holds.
struct TextCensus {
  std::uint64_t values = 0;
  std::uint64_t keys = 0;
  std::uint64_t numbers = 0;
};
std::optional<bool> usableDatabaseText(simdjson::padded_string_view text,
                                       TextCensus* census = nullptr);

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_DATABASE_CHECK_H_
