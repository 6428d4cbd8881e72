/*
 * Turns 16 random bytes into UUID text, fixing the version and variant bits before writing them as
 * hex.
 */
#include "files/uuid.h"

#include <array>
#include <cstdint>

#include "base/error.h"
#include "platform/platform.h"

namespace kestrune {

std::string randomUuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::secureRandomBytes(bytes.data(), bytes.size())) {
    failWithErrno("Could not generate a random identifier");
  }
  // Only the top bits are replaced: 0xFF becomes 0x4F here and 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Gives groups of 8-4-4-4-12 digits: 32 plus 4 hyphens is 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace kestrune
