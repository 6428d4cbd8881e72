// JSON documents: one JSON object stored as a whole file. Every data file of
// the save tree is read and written through `document::read` and
// `document::write`.
#ifndef KESTRUNE_FILES_JSON_DOCUMENT_H_
#define KESTRUNE_FILES_JSON_DOCUMENT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "files/file_manager.h"
#include "json/json_writer.h"

namespace kestrune {

// Parses JSON text whose top level is an object or an array, with the depth
// limit; a NUL byte anywhere is malformed. Fails otherwise with
// ErrorKind::kMalformed and a sentence naming `origin`, the position and the
// parser's reason, never the text read.
Json parseJson(std::string_view text, const std::string& origin);

namespace document {

// Loads and parses the file. Fails with the platform's error for a missing
// or unreadable file (ErrorKind::kMissing, kIo), as malformed for text that
// is not JSON and with "Invalid JSON object: {path}" for a top-level array,
// and as kResource, naming the file, when memory runs out. Only a regular
// file (a link to one is followed) is opened; anything else fails as unsafe
// before it is read.
Json read(const std::string& path);
// As above, from `file`, which the caller opened from `path`.
Json read(const std::string& path, const fm::Descriptor& file);

// A record that only points the way (the service a launch started, the run
// a cleanup continues): nothing there, or content that is not a JSON object,
// is no record, and the caller goes on as it would without one. Every other
// failure (an unsafe file, one that cannot be read, no memory) ends the
// launch as any read's does. The caller checks the record's fields.
std::optional<Json> readSignpost(const std::string& path);

// Whether `read` would take the document back: nested no more than
// kMaxJsonDepth levels deep, the top level counting as the first.
bool withinDepthLimit(const Json& document);

// Replaces the file atomically and durably with the pretty-printed document
// (sorted keys), permissions 0600 from the first byte, creating missing
// folders above it 0700. On failure the old file is left as it was and no
// auxiliary file remains. A document beyond the depth limit is refused
// before anything is created; a failure of the writer names the file and
// quotes nothing of the document.
void write(const std::string& path, const Json& document);

// As above, with the text streamed by `produce` into the writer rather than
// taken from a tree: auxiliary file, flush, rename, folder flush. `produce`
// refuses what is too deep before it writes anything, and what it throws
// leaves the old file as it was.
void writeStreamed(const std::string& path,
                   const std::function<void(JsonWriter&)>& produce);

}  // namespace document
}  // namespace kestrune

#endif  // KESTRUNE_FILES_JSON_DOCUMENT_H_
