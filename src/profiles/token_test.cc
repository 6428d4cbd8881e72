/*
 * Checks the encoder against known pairs, then the token's shape with the system's generator, and
 * finally swaps in fixed sources to pin the exact bytes and the failure message.
 */
#include "profiles/token.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/error.h"

namespace kestrune {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [input, encoded] : vectors) {
    EXPECT_EQ(base64Encode(input), encoded) << input;
  }
  // The two characters beyond the letters and digits, and high bytes.
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // The explicit length keeps the NUL bytes, which would otherwise end the string at once.
  EXPECT_EQ(base64Encode(std::string("\0\0\0", 3)), "AAAA");
}

TEST(RandomToken, FreshFortyFourCharactersWithOnePad) {
  const std::string first = randomToken();
  const std::string second = randomToken();
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    ASSERT_EQ(token.size(), 44u) << token;
    EXPECT_EQ(token.back(), '=');
    // Index 42 is the last data character, so there is exactly one pad.
    EXPECT_NE(token[42], '=');
    // The first character outside the alphabet must be the pad at index 43.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "abcdefghijklmnopqrstuvwxyz0123456789+/",
                                      0),
              43u);
  }
}

TEST(RandomToken, EncodesExactlyTheSourceBytes) {
  // Writes 0 to 31, so the expected text can be built independently below.
  const RandomSource counting = [](std::uint8_t* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
      out[i] = static_cast<std::uint8_t>(i);
    return true;
  };
  std::string expected;
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<char>(i));
  EXPECT_EQ(randomToken(counting), base64Encode(expected));
}

TEST(RandomToken, FailingSourceGivesTheMessage) {
  // A source that fills weak bytes and then reports failure must not leak
  // them into a token.
  const RandomSource failing = [](std::uint8_t* out, std::size_t size) {
    std::memset(out, 'A', size);
    return false;
  };
  try {
    const std::string token = randomToken(failing);
    // Reached only if no exception came; FAIL also leaves the test.
    FAIL() << "got a token: " << token;
  } catch (const LaunchError& e) {
    EXPECT_STREQ(e.what(), "Secure random token generation failed.");
  }
}

}  // namespace
}  // namespace kestrune
