#include "files/json_document.h"

#include <cerrno>
#include <new>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "files/file_manager.h"
#include "files/file_system.h"
#include "files/json_file_input.h"

namespace kestrune {

namespace {

// The library's messages quote the text they stopped in ("last read: '...'",
// the digits of a number too large), which may be a token or any other
// secret of the file or the reply. What is kept of them is the position and
// the library's own fixed reason.
template <class Exception>
std::string parseFailure(std::size_t position, const std::string& token,
                         const Exception& error, bool nul) {
  std::string at_byte = "parse error at byte " + std::to_string(position);
  if constexpr (!std::is_same_v<Exception, Json::parse_error>) {
    // Only a number too large for a double comes here (out_of_range).
    return at_byte + ": number overflow";
  } else {
    // "[json.exception.parse_error.101] parse error at line 1, column 9:
    // syntax error while parsing value - invalid literal; last read: 'tru'"
    std::string text = error.what();
    if (const auto name = text.find("] ");
        text.rfind("[json.exception.", 0) == 0 && name != std::string::npos) {
      text.erase(0, name + 2);
    }
    const auto colon = text.find(": ");
    if (text.rfind("parse error at ", 0) != 0 || colon == std::string::npos) {
      return at_byte;  // a form not known here: no reason rather than text
    }
    if (nul) return text.substr(0, colon) + ": unexpected NUL byte";
    const std::string quoted = "; last read: '" + token + "'";
    if (const auto at = text.find(quoted); at != std::string::npos) {
      text.erase(at, quoted.size());
    }
    // Should the library ever quote in another form, that goes too.
    if (const auto at = text.find("; last read"); at != std::string::npos) {
      text.erase(at);
    }
    return text;
  }
}

// Builds the tree from the parser's events, as the library's own parse
// would, and refuses excess depth. A later member of the same name replaces
// an earlier one.
class TreeBuilder {
 public:
  // `nul` is the input's flag: set when the parse stopped at a NUL byte.
  TreeBuilder(Json& root, const bool& nul) : root_(root), nul_(nul) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
    return value(v);
  }
  // Copied, not moved: the copy is sized to the text, while the parser's own
  // buffer carries the capacity it grew to.
  bool string(Json::string_t& v) { return value(v); }
  bool binary(Json::binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool key(Json::string_t& name) {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token,
                   const Exception& error) {
    failure_ = parseFailure(position, token, error, nul_);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  // Why the text was refused as malformed; empty when it was not.
  const std::string& failure() const { return failure_; }

 private:
  // Where the next value goes: the root, the end of the innermost open
  // array, or the member whose key was just read.
  template <class Value>
  Json* place(Value&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.emplace_back(std::forward<Value>(v));
      return &container.back();
    }
    *member_ = Json(std::forward<Value>(v));
    return member_;
  }

  template <class Value>
  bool value(Value&& v) {
    place(std::forward<Value>(v));
    return true;
  }

  // The depth is the number of containers open; one more past the limit
  // stops the parse.
  bool open(Json empty) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(std::move(empty)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  const bool& nul_;
  std::vector<Json*> open_;  // the containers not yet closed, outermost first
  Json* member_ = nullptr;
  bool too_deep_ = false;
  std::string failure_;
};

// Runs `parse` (one of the input's event parses) into a tree, with the depth
// limit and the top-level rule, reporting errors against `origin`.
template <class Parse>
Json parseWith(const std::string& origin, const Parse& parse) {
  bool nul = false;
  Json root;
  try {
    TreeBuilder builder(root, nul);
    parse(&builder, &nul);
    if (!builder.failure().empty()) {
      fail(ErrorKind::kMalformed, origin + ": " + builder.failure());
    }
    if (builder.too_deep()) {
      fail(ErrorKind::kMalformed, origin + ": JSON nested more than " +
                                      std::to_string(kMaxJsonDepth) +
                                      " levels deep");
    }
  } catch (...) {
    // What was built so far may be most of the memory there is.
    releaseTree(root);
    throw;
  }
  if (!root.is_object() && !root.is_array()) {
    fail(ErrorKind::kMalformed,
         origin +
             ": JSON text must hold an object or an array at the top level");
  }
  return root;
}

}  // namespace

Json parseJson(std::string_view text, const std::string& origin) {
  return parseWith(origin, [text](TreeBuilder* builder, bool* nul) {
    parseTextEvents(text, builder, nul);
  });
}

namespace document {

namespace {

// Whether the container `value`, at level `level` (the top is level 1),
// keeps within the depth limit. Scalars are only looked at, never entered,
// and the walk stops one level past the limit, so the stack stays small.
bool containerWithinLimit(const Json& value, int level) {
  if (level > kMaxJsonDepth) return false;
  if (value.is_object()) {
    for (const auto& member : value.get_ref<const Json::object_t&>()) {
      if (member.second.is_structured() &&
          !containerWithinLimit(member.second, level + 1)) {
        return false;
      }
    }
  } else {
    for (const auto& element : value.get_ref<const Json::array_t&>()) {
      if (element.is_structured() &&
          !containerWithinLimit(element, level + 1)) {
        return false;
      }
    }
  }
  return true;
}

Json readFrom(const std::string& path, ChunkedFile& file) {
  // Streamed in chunks: the text and the tree are never in memory together.
  // Without memory the partial tree is gone before the sentence is made.
  Json root = namingOutOfMemory("Could not read " + path, [&] {
    return parseWith(path, [&file](TreeBuilder* builder, bool* nul) {
      parseFileEvents(file, builder, nul);
    });
  });
  if (!root.is_object()) {
    releaseTree(root);
    fail(ErrorKind::kMalformed, "Invalid JSON object: " + path);
  }
  return root;
}

}  // namespace

Json read(const std::string& path) {
  ChunkedFile file(path);
  return readFrom(path, file);
}

Json read(const std::string& path, const fm::Descriptor& file) {
  ChunkedFile chunks(path, file);
  return readFrom(path, chunks);
}

std::optional<Json> readSignpost(const std::string& path) {
  try {
    return read(path);
  } catch (const LaunchError& error) {
    if (allowsFallback(error)) return std::nullopt;
    throw;
  }
}

bool withinDepthLimit(const Json& document) {
  return !document.is_structured() || containerWithinLimit(document, 1);
}

void write(const std::string& path, Json document) {
  const TreeRelease release(document);
  // A document the reader would refuse is never written: every later read
  // of it would fail.
  if (!withinDepthLimit(document)) failTooDeep(path);
  writeStreamed(path, [&document](JsonWriter& out) { out.value(document); });
}

namespace {

// The file a document is streamed into.
class FileSink final : public JsonSink {
 public:
  FileSink(int fd, const std::string& file) : fd_(fd), file_(file) {}
  void take(std::string_view text, bool more) override {
    if (!fm::writeAll(fd_, text.data(), text.size())) {
      failWithErrno("Could not write " + file_);
    }
    // What was written goes to the disk while the rest is made, so that
    // the flush of the file at the end has little left to wait for.
    if (more) (void)fm::fileSystem().startWriteback(fd_, 0, 0);
  }

 private:
  int fd_;
  const std::string& file_;
};

void writeFile(const std::string& path,
               const std::function<void(JsonWriter&)>& produce) {
  const std::string folder = paths::parent(path);
  // Private like every folder of the save the launcher makes.
  fm::createFolders(folder, 0700);

  fm::AtomicFile file(path, fm::AtomicFile::kDocument);
  // Named by the file it replaces: the auxiliary file goes on failure.
  FileSink sink(file.fd(), path);
  JsonWriter out(sink, path);
  produce(out);
  out.finish();
  file.commit(fm::AtomicFile::Naming::kReplacing);
  // The rename is durable only once the folder's entry is.
  fm::syncFolder(folder);
}

}  // namespace

void writeStreamed(const std::string& path,
                   const std::function<void(JsonWriter&)>& produce) {
  namingOutOfMemory("Could not write " + path,
                    [&] { writeFile(path, produce); });
}

}  // namespace document
}  // namespace kestrune
