// The synthetic-account cleanup of a large database without a tree of it:
// the text is parsed once, every removal and every settled match is decided
// over the parsed values, and the cleaned database is streamed out sorted,
// as a tree of the database, cleaned, would be written. The
// text is checked with simdjson and then indexed in place where simdjson
// takes it and the check gets its memory, and otherwise parsed into a
// compact document built from the reader's own events.
#ifndef KESTRUNE_MIGRATION_CLEANUP_PLAN_H_
#define KESTRUNE_MIGRATION_CLEANUP_PLAN_H_

#include <simdjson.h>

#include <memory>
#include <string>
#include <vector>

#include "files/file_manager.h"
#include "json/json_writer.h"

namespace kestrune {

// The padding the parser needs past the end of its input.
inline constexpr std::size_t kCleanupPadding = simdjson::SIMDJSON_PADDING;

class CleanupPlan {
 public:
  enum class Usability {
    kUsable,    // a usable database (see isValidDatabase)
    kUnusable,  // malformed, or not a usable database
    kRefused,   // a string beyond 4 GiB: the document reader's to judge
  };

  // Which parse reads the text: simdjson's check, then an index of the
  // text, with the compact document of the reader's own events for what
  // the check refuses or cannot get memory for; or that compact document
  // alone (for tests and fuzzing).
  enum class Parse { kFastFirst, kReaderEvents };

  // The parsed form the plan works on: none (the text was judged unusable
  // before any was built), the indexed text, the compact document, or the
  // document reader's tree.
  enum class Form { kNone, kIndexed, kCompact, kTree };

  // Parses `content` (padded by kCleanupPadding bytes) and judges it. The
  // indexed form keeps the text (its strings unescaped in place); the
  // compact one drops it once parsed.
  explicit CleanupPlan(fm::PaddedContent content,
                       Parse parse = Parse::kFastFirst);
  // Judges the document reader's tree of a database, for a text that
  // neither parse takes (kRefused), and plans over it alike.
  explicit CleanupPlan(Json database);
  ~CleanupPlan();
  CleanupPlan(CleanupPlan&&) noexcept;
  CleanupPlan& operator=(CleanupPlan&&) noexcept;

  Usability usability() const;
  Form form() const;

  // On a usable database: settles the synthetic accounts' open matches and
  // decides every removal, with `now` as
  // the settlement time. Fails with the settlement's LaunchError. Returns
  // the removed ids in the order of "accounts".
  const std::vector<std::string>& plan(double now);

  // Whether the cleaned database keeps within the reader's depth limit (a
  // match's "type" or "distance" is copied one level deeper into its
  // result).
  bool withinDepthLimit() const;

  // Streams the cleaned database into `out`.
  void write(JsonWriter& out) const;

  struct State;  // the parsed values and the plan, opaque

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_CLEANUP_PLAN_H_
