/*
 * Makes a token by letting a random source fill 32 bytes and encoding them as base64, with the
 * plain randomToken passing the platform's generator to the overload that does the work.
 */
#include "profiles/token.h"

#include <array>

#include "base/error.h"
#include "platform/platform.h"

namespace kestrune {

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Rounds up to whole groups of four: 32 bytes give 34 / 3 * 4 = 44.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Unsigned, so that a byte such as 0xfb shifts without sign bits.
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    const auto b2 = static_cast<std::uint8_t>(bytes[i + 2]);
    text.push_back(kAlphabet[b0 >> 2]);
    text.push_back(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
    text.push_back(kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)]);
    text.push_back(kAlphabet[b2 & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte over gives two characters and two pads; two give three and one.
  if (rest > 0) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    const auto b1 =
        rest == 2 ? static_cast<std::uint8_t>(bytes[i + 1]) : std::uint8_t{0};
    text.push_back(kAlphabet[b0 >> 2]);
    text.push_back(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
    text.push_back(rest == 2 ? kAlphabet[(b1 & 0x0F) << 2] : '=');
    text.push_back('=');
  }
  return text;
}

std::string randomToken() { return randomToken(platform::secureRandomBytes); }

std::string randomToken(const RandomSource& source) {
  std::array<std::uint8_t, 32> bytes{};
  // Stops before encoding, so a failed source's bytes never become a token.
  if (!source(bytes.data(), bytes.size())) fail(kTokenFailure);
  return base64Encode(std::string_view(
      reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kestrune
