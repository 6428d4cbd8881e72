/*
 * Reads and writes JSON files and answers small questions about parsed values. Reading streams a
 * file through a depth-limited builder into a tree and refuses anything but an object. Writing
 * streams the tree into a temporary file beside the target, flushes it and renames it into place,
 * so a reader finds either the old document or the complete new one. Parse failures become
 * JsonParseError with the origin in front.
 */
#include "launcher/json_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <vector>

#include "launcher/chunked_file.h"
#include "launcher/error.h"
#include "launcher/file_manager.h"
#include "platform/platform.h"

namespace kestrune {

namespace {

// Builds the tree like the library's own DOM parser, refusing excess depth.
class DepthLimitedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  // The `true` makes the DOM parser throw on errors. parseInput relies on that, as it does not
  // look at sax_parse's result.
  explicit DepthLimitedBuilder(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) {
    return dom_.number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return dom_.number_unsigned(v);
  }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth is checked before the container is added to the tree. Returning false makes
  // sax_parse stop without an exception.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    // Makes depth count open containers only: "[[],[]]" reaches 2, not 3.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token,
                   const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

  bool too_deep() const { return too_deep_; }

 private:
  // Exactly kMaxJsonDepth levels pass; one more sets the flag, which tells this stop apart from a
  // normal end.
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  Dom dom_;
  int depth_ = 0;
  bool too_deep_ = false;
};

// Parses whatever input the library's sax_parse takes, with the depth limit
// and the top-level rule, reporting errors against `origin`.
template <typename... Input>
Json parseInput(const std::string& origin, Input&&... input) {
  Json root;
  DepthLimitedBuilder builder(root);
  try {
    Json::sax_parse(std::forward<Input>(input)..., &builder);
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers too large for a double (out_of_range).
    throw JsonParseError(origin + ": " + e.what());
  }
  // Must come before the tree is used, because a parse stopped for depth leaves it half built.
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

// Gives the value as a signed 64-bit integer if nothing is lost: 3 and 3.0 both give 3, while 3.5,
// "3" and true give nothing.
std::optional<std::int64_t> integerValue(const Json& value) {
  // Tested first because is_number_integer is also true for unsigned values, and reading one above
  // INT64_MAX as signed would change it.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exactly representable; anything at or above it is out of range.
    constexpr double kLimit = 9223372036854775808.0;
    // The limits are uneven because -2^63 fits in an int64_t and 2^63 does not. The cast below is
    // defined only within this range.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A missing key gives false, and so does a value that is not an object, since find then returns
// end().
bool hasInteger(const Json& object, const char* key, std::int64_t expected) {
  const auto it = object.find(key);
  return it != object.end() && isInteger(*it, expected);
}

// Checks an object's values or an array's elements; an empty container gives true.
bool allObjects(const Json& container) {
  for (const auto& element : container) {
    if (!element.is_object()) return false;
  }
  return true;
}

namespace document {

namespace {

// Streams the serialiser's output into a descriptor through a buffer, so a
// large document is never held as one string.
class FileOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  FileOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kCapacity);
  }
  void write_character(char c) override {
    buffer_.push_back(c);
    if (buffer_.size() >= kCapacity) flush();
  }
  void write_characters(const char* s, std::size_t n) override {
    // Flushing first keeps the bytes in order. With 60,000 bytes held, a piece of 10,000 exceeds
    // 65,536, so the 60,000 go out and the piece is buffered; a piece of 65,536 or more is written
    // directly.
    if (buffer_.size() + n > kCapacity) flush();
    if (n >= kCapacity) {
      writeOut(s, n);
    } else {
      buffer_.append(s, n);
    }
  }
  void flush() {
    writeOut(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kCapacity = 1 << 16;
  void writeOut(const char* s, std::size_t n) {
    if (!fm::writeAll(fd_, s, n)) failWithErrno("Could not write " + path_);
  }
  int fd_;
  std::string path_;
  std::string buffer_;
};

// A name beside the target that no other writer uses.
int createAuxiliary(const std::string& path, std::string& aux) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = paths::parent(path);
  const std::string name = paths::fileName(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto tick = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    aux = paths::join(folder, "." + name + "." + std::to_string(::getpid()) +
                                  "." + std::to_string(counter++) + "." +
                                  std::to_string(tick % 1000000) + ".tmp");
    // O_EXCL makes the call fail if the name is taken, so an existing file is never opened or
    // truncated.
    const int fd =
        ::open(aux.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another try; other errors, such as a missing permission,
    // would repeat.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

Json read(const std::string& path) {
  // Streamed in chunks: the text and the tree are never in memory together.
  ChunkedFile file(path);
  Json root = parseInput(path, file.begin(), ChunkedFile::end());
  // parseInput also accepts an array at the top level, which is refused here.
  if (!root.is_object()) fail("Invalid JSON object: " + path);
  return root;
}

void write(const std::string& path, const Json& document) {
  const std::string folder = paths::parent(path);
  fm::createDirectoriesDefault(folder);

  std::string aux;
  const int fd = createAuxiliary(path, aux);
  if (fd < 0) failWithErrno("Could not create a file beside " + path);
  // Tells the handler whether the descriptor is still its to close.
  bool open = true;
  try {
    // Exact 0600 whatever the umask: the file may hold a secret.
    if (::fchmod(fd, 0600) != 0) failWithErrno("Could not protect " + aux);
    auto output = std::make_shared<FileOutput>(fd, aux);
    nlohmann::detail::serializer<Json> serializer(output, ' ');
    // Indents by two spaces and writes non-ASCII characters as they are. A string that is not
    // valid UTF-8 makes dump throw, and the handler then removes the temporary file while the
    // target stays untouched.
    serializer.dump(document, true, false, 2);
    output->write_character('\n');
    output->flush();
    // Flushed before the rename; otherwise a crash could leave the target's name on incomplete
    // contents.
    if (!platform::syncFile(fd)) failWithErrno("Could not flush " + aux);
    // Cleared before close, since the descriptor may be released even when close reports an error,
    // and a second close could hit a number reused by another thread.
    open = false;
    if (::close(fd) != 0) failWithErrno("Could not write " + aux);
    // Replaces an existing target in one step, so there is no moment without a file at `path`.
    if (::rename(aux.c_str(), path.c_str()) != 0) {
      failWithErrno("Could not replace " + path);
    }
  } catch (...) {
    if (open) ::close(fd);
    ::unlink(aux.c_str());
    throw;
  }
  // The rename is durable only once the folder's entry is.
  fm::syncDirectory(folder);
}

}  // namespace document
}  // namespace kestrune
