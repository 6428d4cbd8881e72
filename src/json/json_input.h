// The reader's input: the bytes of a text or a reply as the JSON library's
// event parser takes them, with the one rule the library lacks. It takes a
// NUL byte for the end of the text, so `{"version": 1}` followed by a NUL
// and anything at all would pass as a whole document.
#ifndef KESTRUNE_JSON_JSON_INPUT_H_
#define KESTRUNE_JSON_JSON_INPUT_H_

#include <cstddef>
#include <iterator>
#include <string_view>

#include "base/json.h"

namespace kestrune {

// Steps through `Base`, but hands a NUL on as a byte that JSON text may hold
// in no place (a control character: refused inside a string and between
// tokens alike), so the parse fails right where the NUL stands. `*nul` is
// set when that happened, so the error can say why.
template <class Base>
class NulRefusingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  NulRefusingIterator() = default;
  NulRefusingIterator(Base base, bool* nul) : base_(base), nul_(nul) {}

  char operator*() const {
    const char c = *base_;
    if (c == '\0') [[unlikely]] {
      *nul_ = true;
      return kRefused;
    }
    return c;
  }
  NulRefusingIterator& operator++() {
    ++base_;
    return *this;
  }
  NulRefusingIterator operator++(int) {
    NulRefusingIterator before = *this;
    ++base_;
    return before;
  }
  bool operator==(const NulRefusingIterator& other) const {
    return base_ == other.base_;
  }

 private:
  static constexpr char kRefused = '\x01';

  Base base_{};
  bool* nul_ = nullptr;
};

// The library's event parse of `text` through `sax` under the reader's
// input rule; returns what the parse returns. `*nul` tells whether it
// stopped at a NUL byte.
template <class Sax>
bool parseTextEvents(std::string_view text, Sax* sax, bool* nul) {
  using Input = NulRefusingIterator<const char*>;
  return Json::sax_parse(Input(text.data(), nul),
                         Input(text.data() + text.size(), nul), sax);
}

}  // namespace kestrune

#endif  // KESTRUNE_JSON_JSON_INPUT_H_
