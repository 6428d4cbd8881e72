#include "store/json_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iomanip>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "store/chunked_file.h"
#include "store/file_manager.h"

namespace kestrune {

namespace {

// Builds the tree from the parser's events, as the library's own parse
// would, and refuses excess depth. A later member of the same name replaces
// an earlier one.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}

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

  bool start_object(std::size_t /*size*/) {
    return enter() && open(Json::object());
  }
  bool key(Json::string_t& name) {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) {
    return enter() && open(Json::array());
  }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Exception& error) {
    throw error;
  }

  bool too_deep() const { return too_deep_; }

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

  bool open(Json empty) {
    open_.push_back(place(std::move(empty)));
    return true;
  }

  bool close() {
    --depth_;
    open_.pop_back();
    return true;
  }

  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // the containers not yet closed, outermost first
  Json* member_ = nullptr;
  int depth_ = 0;
  bool too_deep_ = false;
};

// Parses whatever input the library's sax_parse takes, with the depth limit
// and the top-level rule, reporting errors against `origin`.
template <typename... Input>
Json parseInput(const std::string& origin, Input&&... input) {
  Json root;
  TreeBuilder builder(root);
  try {
    Json::sax_parse(std::forward<Input>(input)..., &builder);
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers too large for a double (out_of_range).
    throw JsonParseError(origin + ": " + e.what());
  }
  if (builder.too_deep()) {
    throw JsonParseError(origin + ": JSON nested more than " +
                         std::to_string(kMaxJsonDepth) + " levels deep");
  }
  if (!root.is_object() && !root.is_array()) {
    throw JsonParseError(origin +
                         ": JSON text must hold an object or an array at the "
                         "top level");
  }
  return root;
}

}  // namespace

Json parseJson(std::string_view text, const std::string& origin) {
  return parseInput(origin, text);
}

namespace document {

namespace {

// Streams the serialiser's output into a descriptor through a buffer, so a
// large document is never held as one string. A failed write throws the
// platform's error, which the stream passes on.
class DescriptorBuffer : public std::streambuf {
 public:
  DescriptorBuffer(int fd, std::string path)
      : fd_(fd), path_(std::move(path)), buffer_(kCapacity) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type c) override {
    flush();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    flush();
    return 0;
  }

 private:
  static constexpr std::size_t kCapacity = 1 << 16;

  void flush() {
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    if (!fm::writeAll(fd_, pbase(), size)) {
      failWithErrno("Could not write " + path_);
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  int fd_;
  std::string path_;
  std::vector<char> buffer_;
};

}  // namespace

namespace {

Json readFrom(const std::string& path, ChunkedFile& file) {
  // Streamed in chunks: the text and the tree are never in memory together.
  Json root = parseInput(path, file.begin(), ChunkedFile::end());
  if (!root.is_object()) fail("Invalid JSON object: " + path);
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

void write(const std::string& path, const Json& document) {
  const std::string folder = paths::parent(path);
  fm::createDirectoriesDefault(folder);

  std::string aux;
  fm::Descriptor file = fm::createAuxiliary(path, aux);
  if (!file.valid()) failWithErrno("Could not create a file beside " + path);
  const int fd = file.get();
  try {
    // Exact 0600 whatever the umask: the file may hold a secret.
    if (::fchmod(fd, 0600) != 0) failWithErrno("Could not protect " + aux);
    DescriptorBuffer buffer(fd, aux);
    std::ostream out(&buffer);
    // The buffer's own errors come through rather than as a bad stream.
    out.exceptions(std::ios::badbit);
    out << std::setw(2) << document << '\n';
    out.flush();
    if (!platform::syncFile(fd)) failWithErrno("Could not flush " + aux);
    if (::close(file.release()) != 0) failWithErrno("Could not write " + aux);
    if (::rename(aux.c_str(), path.c_str()) != 0) {
      failWithErrno("Could not replace " + path);
    }
  } catch (...) {
    file.reset();
    ::unlink(aux.c_str());
    throw;
  }
  // The rename is durable only once the folder's entry is.
  fm::syncDirectory(folder);
}

}  // namespace document
}  // namespace kestrune
