/*
 * Compares, counts, validates and escapes UTF-8 text through utf8proc, keeping no state between
 * calls. Comparison normalises both strings whole, while the other utf8proc users decode one code
 * point at a time and advance by the bytes it took. Malformed text raises no error: it compares by
 * its bytes, is counted in bytes, is reported as invalid or is escaped.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

namespace {

std::optional<std::string> nfc(std::string_view text) {
  if (text.empty()) return std::string();
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
      static_cast<utf8proc_ssize_t>(text.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // Takes the malloc'd buffer before the error check so that both returns below free it; on
  // failure it is null, which free accepts.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out,
                                                                &std::free);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out),
                     static_cast<size_t>(n));
}

}  // namespace

bool unicodeEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto na = nfc(a);
  const auto nb = nfc(b);
  if (!na || !nb) return false;  // bytes differ and one is not UTF-8
  return *na == *nb;
}

std::size_t graphemeCount(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto remaining = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t count = 0;
  utf8proc_int32_t previous = -1;
  // Carried from pair to pair because some breaks depend on more than two neighbours: regional
  // indicators pair up into flags, so four in a row count as two.
  utf8proc_int32_t state = 0;
  while (remaining > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes, remaining, &cp);
    // The count so far is dropped: "ab\xff" gives 3, its size in bytes.
    if (n <= 0) return text.size();
    if (previous < 0 ||
        utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      ++count;
    }
    previous = cp;
    bytes += n;
    remaining -= n;
  }
  return count;
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes, remaining, &cp);
    if (n <= 0) return false;
    bytes += n;
    remaining -= n;
  }
  return true;
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Writes the high half first: 0x1b gives '1', then 'b'.
  const auto escape = [&out](unsigned char byte) {
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  };
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(
        bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (n <= 0) {
      escape(bytes[at++]);  // not UTF-8: this byte alone
      continue;
    }
    const auto size = static_cast<std::size_t>(n);
    // Newline and tab are tested before the control range, which would also match them and give
    // "\x0a" and "\x09".
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      for (std::size_t i = 0; i < size; ++i) escape(bytes[at + i]);
    } else {
      out.append(text.substr(at, size));
    }
    at += size;
  }
  return out;
}

std::string upperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace kestrune
