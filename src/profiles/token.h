// Access tokens: 32 secure random bytes as standard base64 with padding.
#ifndef KESTRUNE_PROFILES_TOKEN_H_
#define KESTRUNE_PROFILES_TOKEN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr const char* kTokenFailure =
    "Secure random token generation failed.";

// Fills `size` bytes; returns false rather than ever handing out weak bytes.
using RandomSource = std::function<bool(std::uint8_t* out, std::size_t size)>;

// RFC 4648 base64: standard alphabet, "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// A fresh token from the system's secure generator: 44 characters ending in
// one "=". Fails with kTokenFailure when the generator fails.
std::string randomToken();
// The same from `source`, so the failure path can be exercised.
std::string randomToken(const RandomSource& source);

}  // namespace kestrune

#endif  // KESTRUNE_PROFILES_TOKEN_H_
