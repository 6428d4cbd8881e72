#include "json/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "json/byte_scan.h"

namespace kestrune {

namespace {

// How much text a streaming writer gathers before it hands it on, and where
// an in-memory one starts.
constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;
constexpr std::size_t kFirstBuffer = std::size_t{1} << 12;

// The length of the well-formed UTF-8 sequence at the start of `text`
// (whose first byte is 0x80 or above), or 0: no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
std::size_t utf8Sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const auto continuation = [&](std::size_t i, unsigned char low = 0x80,
                                unsigned char high = 0xBF) {
    const unsigned char c = byte(i);
    return c >= low && c <= high;
  };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4
                                                                            : 0;
  }
  return 0;
}

}  // namespace

namespace document {

void failTooDeep(const std::string& path) {
  fail("Could not write " + path + ": the document is nested more than " +
       std::to_string(kMaxJsonDepth) + " levels deep.");
}

}  // namespace document

JsonWriter::JsonWriter(std::string path) : path_(std::move(path)) {}

JsonWriter::JsonWriter(JsonSink& sink, std::string path)
    : sink_(&sink), path_(std::move(path)) {
  makeRoom(kStreamBuffer);
}

void JsonWriter::failNotUtf8() const {
  fail("Could not write " + path_ +
       ": the document holds text that is not valid UTF-8.");
}

// A streaming writer hands its text on once its buffer is full and grows
// only for a single piece larger than that; the in-memory one doubles.
void JsonWriter::makeRoom(std::size_t n) {
  if (sink_ && size_ > 0) flush(true);
  if (capacity_ - size_ >= n) return;
  std::size_t capacity = std::max(capacity_, kFirstBuffer);
  while (capacity - size_ < n) capacity *= 2;
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

void JsonWriter::put(const char* bytes, std::size_t n) {
  if (n == 0) return;  // `bytes` may then be null, which memcpy must not get
  std::memcpy(room(n), bytes, n);
  size_ += n;
}

namespace {

// Copies `n` bytes in pieces of a fixed size, which the compiler inlines:
// small copies are most of the writer's work, and a call to memcpy for each
// costs more than the copy. The two pieces of each size overlap in the
// middle; nothing outside [src, src + n) is read.
void copySmall(char* dst, const char* src, std::size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0 && n < 4) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  } else if (n > 32) {
    std::memcpy(dst, src, n);
  }
}

// Spaces are written 32 at a time, past the indentation into the room the
// caller took for it.
constexpr std::size_t kSpaceRun = 32;

}  // namespace

// A line break and the indentation of the current level, after a comma when
// `comma`.
void JsonWriter::newLine(bool comma) {
  static constexpr auto kSpaces = [] {
    std::array<char, kSpaceRun> spaces{};
    spaces.fill(' ');
    return spaces;
  }();
  const std::size_t spaces = 2 * counts_.size();
  char* at = room(spaces + 2 + kSpaceRun);
  char* const start = at;
  if (comma) *at++ = ',';
  *at++ = '\n';
  for (std::size_t done = 0; done < spaces; done += kSpaceRun) {
    std::memcpy(at + done, kSpaces.data(), kSpaceRun);
  }
  size_ += static_cast<std::size_t>(at - start) + spaces;
}

// The line break before a member or element, after a comma when it is not
// the container's first.
void JsonWriter::separator() { newLine(counts_.back()++ != 0); }

// A value goes on a line of its own in an array, after the key in an object.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!counts_.empty()) separator();
}

void JsonWriter::open(char bracket) {
  beforeValue();
  if (counts_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
    document::failTooDeep(path_);
  }
  put(bracket);
  counts_.push_back(0);
}

void JsonWriter::close(char bracket) {
  const std::size_t count = counts_.back();
  counts_.pop_back();
  if (count > 0) {
    newLine(false);
  }
  put(bracket);
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
  separator();
  escaped(name);
  char* at = room(2);
  at[0] = ':';
  at[1] = ' ';
  size_ += 2;
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  escaped(text);
}

void JsonWriter::escaped(std::string_view text) {
  std::size_t plain = bytes::plainPrefix(text);
  if (plain == text.size()) {
    // Most strings: one copy between the quotes.
    char* at = room(text.size() + 2);
    *at = '"';
    copySmall(at + 1, text.data(), text.size());
    at[text.size() + 1] = '"';
    size_ += text.size() + 2;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  put('"');
  std::size_t run = 0;  // the start of the bytes not yet put
  std::size_t at = plain;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      // Well-formed UTF-8 goes as it is, within the run.
      const std::size_t length = utf8Sequence(text.substr(at));
      if (length == 0) failNotUtf8();
      at += length;
    } else {
      put(text.data() + run, at - run);
      switch (c) {
        case '"':
          put("\\\"", 2);
          break;
        case '\\':
          put("\\\\", 2);
          break;
        case '\b':
          put("\\b", 2);
          break;
        case '\f':
          put("\\f", 2);
          break;
        case '\n':
          put("\\n", 2);
          break;
        case '\r':
          put("\\r", 2);
          break;
        case '\t':
          put("\\t", 2);
          break;
        default: {
          const char escape[] = {'\\', 'u',          '0',
                                 '0',  kHex[c >> 4], kHex[c & 15]};
          put(escape, sizeof escape);
        }
      }
      run = ++at;
    }
    at += bytes::plainPrefix(text.substr(at));
  }
  put(text.data() + run, at - run);
  put('"');
}

void JsonWriter::integer(std::int64_t value) {
  beforeValue();
  char* at = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  char* at = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

namespace {

// Writes the number's text at `out` (room for 32 bytes) and returns its end.
char* numberText(double value, char* out) {
  // JSON has no form for these; they are written as null.
  if (!std::isfinite(value)) return std::copy_n("null", 4, out);
  // The shortest digits that read back exactly, from the scientific form
  // "[-]d[.ddd]e[+-]x", laid out again: plain decimals for exponents from
  // -5 to 14, the exponent form with at least two digits elsewhere.
  char form[32] = {};
  const char* end = std::to_chars(form, form + sizeof form, value,
                                  std::chars_format::scientific)
                        .ptr;
  const char* at = form;
  if (*at == '-') *out++ = *at++;
  char digits[24] = {};
  int k = 0;
  for (; *at != 'e'; ++at) {
    if (*at != '.') digits[k++] = *at;
  }
  int exponent = 0;
  std::from_chars(at + (at[1] == '+' ? 2 : 1), end, exponent);
  if (k == 1 && digits[0] == '0') return std::copy_n("0.0", 3, out);
  const int n = exponent + 1;  // where the point goes, from the first digit
  constexpr int kMaxPlain = 15;
  constexpr int kMinPlain = -4;
  if (k <= n && n <= kMaxPlain) {
    out = std::copy_n(digits, k, out);
    out = std::fill_n(out, n - k, '0');
    return std::copy_n(".0", 2, out);
  }
  if (0 < n && n <= kMaxPlain) {
    out = std::copy_n(digits, n, out);
    *out++ = '.';
    return std::copy_n(digits + n, k - n, out);
  }
  if (kMinPlain < n && n <= 0) {
    out = std::copy_n("0.", 2, out);
    out = std::fill_n(out, -n, '0');
    return std::copy_n(digits, k, out);
  }
  *out++ = digits[0];
  if (k > 1) {
    *out++ = '.';
    out = std::copy_n(digits + 1, k - 1, out);
  }
  const int shown = n - 1;
  out = std::copy_n(shown < 0 ? "e-" : "e+", 2, out);
  const int magnitude = shown < 0 ? -shown : shown;
  if (magnitude < 10) *out++ = '0';
  return std::to_chars(out, out + 4, magnitude).ptr;
}

}  // namespace

void JsonWriter::number(double value) {
  beforeValue();
  char* at = room(32);
  size_ += static_cast<std::size_t>(numberText(value, at) - at);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  if (value) {
    put("true", 4);
  } else {
    put("false", 5);
  }
}

void JsonWriter::null() {
  beforeValue();
  put("null", 4);
}

void JsonWriter::value(const Json& tree) {
  switch (tree.type()) {
    case Json::value_t::object:
      beginObject();
      for (const auto& [name, member] : tree.get_ref<const Json::object_t&>()) {
        key(name);
        value(member);
      }
      endObject();
      break;
    case Json::value_t::array:
      beginArray();
      for (const Json& element : tree.get_ref<const Json::array_t&>()) {
        value(element);
      }
      endArray();
      break;
    case Json::value_t::string:
      string(tree.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      boolean(tree.get<bool>());
      break;
    case Json::value_t::number_integer:
      integer(tree.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      unsignedInteger(tree.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      number(tree.get<double>());
      break;
    case Json::value_t::null:
      null();
      break;
    default:  // binary data and discarded values: never read from text
      fail("Could not write " + path_ + ": the document cannot be serialised.");
  }
}

void JsonWriter::finish() {
  put('\n');
  if (sink_) flush(false);
}

void JsonWriter::flush(bool more) {
  sink_->take({buffer_.get(), size_}, more);
  size_ = 0;
}

}  // namespace kestrune
