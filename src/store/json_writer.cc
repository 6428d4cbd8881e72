/*
 * Produces indented JSON text piece by piece, without needing a whole tree in memory. Calls for
 * brackets, keys and values append to one buffer, which goes to the descriptor each time it is
 * found full, or simply grows when the descriptor is negative. A stack with one count per open
 * container drives the commas, the indentation and the depth limit. Callers must follow each key
 * with one value, close containers in order, and call finish() last.
 */
#include "store/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "store/file_manager.h"

namespace kestrune {

namespace {

// A threshold, not a cap: it is tested only before a key or a value, so one long string can carry
// the buffer past it.
constexpr std::size_t kBufferLimit = std::size_t{1} << 16;

// Bytes written as they are inside a string: printable ASCII but the quote
// and the backslash. Bytes of 0x80 and above are checked as UTF-8.
constexpr bool plainByte(unsigned char c) {
  // 0x7F passes as it is too, since JSON demands escapes only below 0x20 and for the quote and the
  // backslash.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The length of the well-formed UTF-8 sequence at the start of `text`
// (whose first byte is 0x80 or above), or 0: no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
std::size_t utf8Sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    // Past the end this gives 0, which is below every lower bound used here, so a sequence cut
    // short fails without a separate length check.
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const auto continuation = [&](std::size_t i, unsigned char low = 0x80,
                                unsigned char high = 0xBF) {
    const unsigned char c = byte(i);
    return c >= low && c <= high;
  };
  const unsigned char lead = byte(0);
  // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After 0xE0 a second byte under 0xA0 would be overlong; after 0xED one above 0x9F would be a
    // surrogate, as ED A0 80 is U+D800.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // The same idea for four bytes: F0 80 would begin an overlong form, and F4 90 would lie past
    // U+10FFFF.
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

// path is named in errors about the document's content, file in errors from writing to the
// descriptor.
JsonWriter::JsonWriter(int fd, std::string path, std::string file)
    : fd_(fd), path_(std::move(path)), file_(std::move(file)) {
  out_.reserve(kBufferLimit + 4096);
}

void JsonWriter::failNotUtf8() const {
  fail("Could not write " + path_ +
       ": the document holds text that is not valid UTF-8.");
}

void JsonWriter::raw(std::string_view text) { out_.append(text); }

void JsonWriter::indent() { out_.append(2 * counts_.size(), ' '); }

// A value goes on a line of its own in an array, after the key in an object.
void JsonWriter::beforeValue() {
  flushIfFull();
  // key() has already written the comma, the line break and the indentation, and has counted the
  // member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The count rises as it is tested: the first element gets only a line break, later ones a comma
  // before it.
  raw(counts_.back()++ == 0 ? "\n" : ",\n");
  indent();
}

void JsonWriter::open(char bracket) {
  beforeValue();
  // Tested before the push, so exactly kMaxJsonDepth levels are accepted, the same number the
  // parser in json_document.cc allows.
  if (counts_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
    document::failTooDeep(path_);
  }
  out_.push_back(bracket);
  counts_.push_back(0);
}

void JsonWriter::close(char bracket) {
  // Popped before indenting, so the bracket lines up with the line that opened it. An empty
  // container stays on one line, as {} or []. A container must be open here.
  const std::size_t count = counts_.back();
  counts_.pop_back();
  if (count > 0) {
    out_.push_back('\n');
    indent();
  }
  out_.push_back(bracket);
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
  flushIfFull();
  raw(counts_.back()++ == 0 ? "\n" : ",\n");
  indent();
  escaped(name);
  raw(": ");
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  escaped(text);
}

void JsonWriter::escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() &&
           plainByte(static_cast<unsigned char>(text[run]))) {
      ++run;
    }
    out_.append(text.substr(i, run - i));
    if (run == text.size()) break;
    i = run;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8Sequence(text.substr(i));
      if (length == 0) failNotUtf8();
      out_.append(text.substr(i, length));
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        raw("\\\"");
        break;
      case '\\':
        raw("\\\\");
        break;
      case '\b':
        raw("\\b");
        break;
      case '\f':
        raw("\\f");
        break;
      case '\n':
        raw("\\n");
        break;
      case '\r':
        raw("\\r");
        break;
      case '\t':
        raw("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.append(escape, sizeof escape);
      }
    }
    ++i;
  }
  out_.push_back('"');
}

void JsonWriter::integer(std::int64_t value) {
  beforeValue();
  // The longest values, INT64_MIN and UINT64_MAX, take 20 characters, so the conversion cannot run
  // out of room.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

std::string JsonWriter::formatNumber(double value) {
  // JSON has no form for these; they are written as null.
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back exactly, from the scientific form
  // "[-]d[.ddd]e[+-]x", laid out again: plain decimals for exponents from
  // -5 to 14, the exponent form with at least two digits elsewhere.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::scientific)
                       .ptr;
  const std::string_view form(buffer, static_cast<std::size_t>(end - buffer));
  std::string text;
  std::size_t at = 0;
  if (form[0] == '-') {
    text.push_back('-');
    at = 1;
  }
  const std::size_t e = form.find('e');
  // For -12.5 the form is "-1.25e+01": digits become "125", the exponent is 1, and n below is 2.
  std::string digits(form.substr(at, e - at));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), end,
                  exponent);
  // The sign is already in text, so negative zero comes out as -0.0.
  if (digits == "0") return text + "0.0";
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // where the point goes, from the first digit
  constexpr int kMaxPlain = 15;
  // The bound is exclusive, so n is at least -3: 0.0001 stays plain while 0.00001 becomes 1e-05.
  // At the other end 1e14 has n = 15 and is plain, and 1e15 is not.
  constexpr int kMinPlain = -4;
  if (k <= n && n <= kMaxPlain) {
    text += digits;
    // 1200 has digits "12" and n = 4, so two zeros are added, giving 1200.0. The ".0" makes it
    // read back as a float.
    text.append(static_cast<std::size_t>(n - k), '0');
    text += ".0";
  } else if (0 < n && n <= kMaxPlain) {
    text += digits.substr(0, static_cast<std::size_t>(n));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(n));
  } else if (kMinPlain < n && n <= 0) {
    text += "0.";
    // 0.00125 has digits "125" and n = -2, so two zeros go between the point and the digits.
    text.append(static_cast<std::size_t>(-n), '0');
    text += digits;
  } else {
    text += digits[0];
    if (k > 1) {
      text += '.';
      text += digits.substr(1);
    }
    const int shown = n - 1;
    text += shown < 0 ? "e-" : "e+";
    const int magnitude = shown < 0 ? -shown : shown;
    if (magnitude < 10) text += '0';
    text += std::to_string(magnitude);
  }
  return text;
}

void JsonWriter::number(double value) {
  beforeValue();
  out_ += formatNumber(value);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  raw(value ? "true" : "false");
}

void JsonWriter::null() {
  beforeValue();
  raw("null");
}

// Recurses once per nesting level. Each level passes through open() before going deeper, so the
// depth limit also bounds the recursion.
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
    // Kept apart from the signed case so that values above INT64_MAX are written correctly.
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

// Without this call the text gathered since the last flush never reaches the descriptor. It
// neither syncs nor closes the descriptor; that remains with the caller.
void JsonWriter::finish() {
  out_.push_back('\n');
  if (fd_ >= 0) flush();
}

void JsonWriter::flushIfFull() {
  if (fd_ >= 0 && out_.size() >= kBufferLimit) flush();
}

void JsonWriter::flush() {
  if (!fm::writeAll(fd_, out_.data(), out_.size())) {
    failWithErrno("Could not write " + file_);
  }
  out_.clear();
}

}  // namespace kestrune
