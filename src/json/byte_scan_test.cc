#include "json/byte_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::bytes {
namespace {

// The first byte that cannot be written as it is, one byte at a time.
std::size_t slowPlainPrefix(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && !isOddByte(static_cast<unsigned char>(text[at])))
    ++at;
  return at;
}

// Each kind of byte a scan stops at, and a plain one beside each edge.
const unsigned char kOdd[] = {'"', '\\', 0x00, 0x1F, 0x80, 0xC3, 0xFF};
const unsigned char kPlainEdges[] = {' ', '!', '[', ']', 0x7F, 'a'};

TEST(ByteScan, PlainPrefixStopsAtTheFirstOddByteWhereverItFalls) {
  // Lengths around every step of the scan (4, 8 and 16 bytes), with one odd
  // byte at each position, or two, or none.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const unsigned char fill : kPlainEdges) {
      const std::string plain(length, static_cast<char>(fill));
      ASSERT_EQ(plainPrefix(plain), length) << length << " " << int{fill};
    }
    for (std::size_t at = 0; at < length; ++at) {
      for (const unsigned char odd : kOdd) {
        std::string text(length, 'x');
        text[at] = static_cast<char>(odd);
        ASSERT_EQ(plainPrefix(text), at)
            << length << " " << at << " " << int{odd};
        // A second odd byte further on changes nothing.
        if (at + 3 < length) {
          text[at + 3] = '"';
          ASSERT_EQ(plainPrefix(text), slowPlainPrefix(text));
        }
      }
    }
  }
}

TEST(ByteScan, PlainPrefixReadsOnlyItsOwnBytes) {
  // The bytes around the view are odd: a scan that read past either end
  // would stop early or late.
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string buffer(length + 32, '"');
    for (std::size_t i = 0; i < length; ++i) buffer[16 + i] = 'p';
    EXPECT_EQ(plainPrefix(std::string_view(buffer).substr(16, length)), length);
  }
}

TEST(ByteScan, NextQuoteOrBackslashFindsTheFirstOfEither) {
  for (std::size_t at = 0; at <= 40; ++at) {
    for (const char stop : {'"', '\\'}) {
      // Other odd bytes do not stop it; the padding past the stop is read.
      std::string text(at, '\x01');
      for (std::size_t i = 0; i < at; i += 3) text[i] = '\xC3';
      text += stop;
      text += std::string(15, '"');
      EXPECT_EQ(nextQuoteOrBackslash(text.data()) - text.data(),
                static_cast<std::ptrdiff_t>(at))
          << at;
    }
  }
}

}  // namespace
}  // namespace kestrune::bytes
