// Unicode comparisons shared by the readiness check and the identity check.
#ifndef KESTRUNE_BASE_UNICODE_H_
#define KESTRUNE_BASE_UNICODE_H_

#include <cstddef>
#include <string_view>

namespace kestrune {

// Equal as Unicode strings: a precomposed character and its decomposed form
// are the same (the NFC forms are compared). No case folding or trimming. A
// string that is not valid UTF-8 compares byte for byte.
bool unicodeEqual(std::string_view a, std::string_view b);

// The number of user-perceived characters (extended grapheme clusters); for
// text that is not valid UTF-8, the number of bytes.
std::size_t graphemeCount(std::string_view text);

}  // namespace kestrune

#endif  // KESTRUNE_BASE_UNICODE_H_
