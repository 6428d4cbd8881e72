// Unicode comparisons shared by the readiness check and the identity check,
// and the checks and escapes that keep paths printable.
#ifndef KESTRUNE_BASE_UNICODE_H_
#define KESTRUNE_BASE_UNICODE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// Equal as Unicode strings: a precomposed character and its decomposed form
// are the same (the NFC forms are compared). No case folding or trimming. A
// string that is not valid UTF-8 compares byte for byte.
bool unicodeEqual(std::string_view a, std::string_view b);

// The number of user-perceived characters (extended grapheme clusters); for
// text that is not valid UTF-8, the number of bytes.
std::size_t graphemeCount(std::string_view text);

// Well-formed UTF-8: no stray, overlong or truncated sequence, no surrogate
// and nothing beyond U+10FFFF.
bool isValidUtf8(std::string_view text);

// `text` as it may be shown on one line: "\n" and "\t" for a newline and a
// tab, "\xNN" for each byte of any other control character (C0, DEL, C1)
// and for each byte that is not part of valid UTF-8. Everything else, a
// backslash included, is kept, so that ordinary text comes back unchanged
// and escaping twice changes nothing.
std::string printable(std::string_view text);

// `text` with the ASCII letters a-z in upper case and every other byte kept,
// whatever the locale, as backup folder names use for a UUID's letters.
std::string upperCase(std::string text);

}  // namespace kestrune

#endif  // KESTRUNE_BASE_UNICODE_H_
