// Finding the bytes of JSON text that need a closer look, sixteen at a time:
// the quote or backslash that ends the plain run of a string being read, and
// the first byte of a string being written that cannot go out as it is.
// Portable vector code (the compilers' vector extensions), which becomes
// SSE2 on x86-64 and NEON on ARM; a word at a time elsewhere.
#ifndef KESTRUNE_JSON_BYTE_SCAN_H_
#define KESTRUNE_JSON_BYTE_SCAN_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrune::bytes {

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;

// The high bit of each byte of `word` that equals `c`, and perhaps of a
// later byte: a borrow only runs on past the first one that matches.
constexpr std::uint64_t bytesEqual(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHigh;
}

// Whether any of the 8 bytes of `word` is a quote or a backslash.
constexpr bool hasQuoteOrBackslash(std::uint64_t word) {
  return (bytesEqual(word, '"') | bytesEqual(word, '\\')) != 0;
}

// Whether any of the 8 bytes of `word` cannot be written inside a string as
// it is: a control character, a quote, a backslash, or 0x80 and above (which
// the writer checks as UTF-8).
constexpr bool hasOddByte(std::uint64_t word) {
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | bytesEqual(word, '"') | bytesEqual(word, '\\') |
          (word & kHigh)) != 0;
}

constexpr bool isOddByte(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
}

// The pieces of the scans below.
namespace wide {

inline std::uint64_t load8(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

#if (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__aarch64__))
#define KESTRUNE_BYTE_SCAN_VECTORS 1
using Bytes16 = signed char __attribute__((vector_size(16)));

inline Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The lanes of a comparison's result (each byte 0 or all ones), as two
// words; both targets are little-endian, so byte i of the first word is
// lane i.
struct Lanes {
  std::uint64_t low;
  std::uint64_t high;
};
inline Lanes lanes(Bytes16 mask) {
  char raw[16];
  std::memcpy(raw, &mask, sizeof raw);
  Lanes out{};
  std::memcpy(&out.low, raw, 8);
  std::memcpy(&out.high, raw + 8, 8);
  return out;
}

// Where the first set lane lies, or 16.
inline std::size_t firstLane(Lanes l) {
  if (l.low != 0) return static_cast<std::size_t>(std::countr_zero(l.low) / 8);
  if (l.high != 0) {
    return 8 + static_cast<std::size_t>(std::countr_zero(l.high) / 8);
  }
  return 16;
}

inline Bytes16 quoteOrBackslash(Bytes16 v) { return (v == '"') | (v == '\\'); }

// Signed bytes: 0x80 and above are below zero, so one comparison finds them
// with the control characters.
inline Bytes16 odd(Bytes16 v) { return (v < 0x20) | quoteOrBackslash(v); }
#endif

}  // namespace wide

// The first quote or backslash at or after `p`. The text must hold one
// there, and at least 15 readable bytes past it (the padding of a parser's
// buffer), for the bytes are read 16 at a time.
inline const char* nextQuoteOrBackslash(const char* p) {
#ifdef KESTRUNE_BYTE_SCAN_VECTORS
  for (;;) {
    const wide::Lanes found =
        wide::lanes(wide::quoteOrBackslash(wide::load16(p)));
    if ((found.low | found.high) != 0) return p + wide::firstLane(found);
    p += 16;
  }
#else
  while (!hasQuoteOrBackslash(wide::load8(p))) p += 8;
  while (*p != '"' && *p != '\\') ++p;
  return p;
#endif
}

// The position of the first byte from `at` on that cannot go out as it is,
// or the size of `text` when there is none; a byte at a time.
inline std::size_t firstOddByte(std::string_view text, std::size_t at) {
  while (at < text.size() && !isOddByte(static_cast<unsigned char>(text[at])))
    ++at;
  return at;
}

// How many bytes at the start of `text` can be written inside a string as
// they are (see hasOddByte). Reads nothing outside `text`: the last bytes
// are read in words that overlap the ones before.
inline std::size_t plainPrefix(std::string_view text) {
  const char* const begin = text.data();
  const std::size_t n = text.size();
#ifdef KESTRUNE_BYTE_SCAN_VECTORS
  if (n >= 16) {
    std::size_t at = 0;
    for (; at + 16 <= n; at += 16) {
      const wide::Lanes found =
          wide::lanes(wide::odd(wide::load16(begin + at)));
      if ((found.low | found.high) != 0) {
        return at + wide::firstLane(found);
      }
    }
    if (at == n) return n;
    const wide::Lanes found =
        wide::lanes(wide::odd(wide::load16(begin + n - 16)));
    if ((found.low | found.high) == 0) return n;
    return n - 16 + wide::firstLane(found);
  }
#endif
  if (n >= 8) {
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
      if (hasOddByte(wide::load8(begin + at))) return firstOddByte(text, at);
    }
    if (at == n || !hasOddByte(wide::load8(begin + n - 8))) return n;
    return firstOddByte(text, at);
  }
  if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, begin, 4);
    std::memcpy(&last, begin + n - 4, 4);
    if (!hasOddByte(first | (std::uint64_t{last} << 32))) return n;
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(begin[i]));
    };
    // Three bytes (some of them twice) in a word filled out with plain ones.
    const std::uint64_t word = byte(0) | (byte(n / 2) << 8) |
                               (byte(n - 1) << 16) | (0x6161616161ULL << 24);
    if (!hasOddByte(word)) return n;
  }
  return firstOddByte(text, 0);
}

}  // namespace kestrune::bytes

#endif  // KESTRUNE_JSON_BYTE_SCAN_H_
