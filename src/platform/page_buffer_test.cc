#include "platform/page_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace kestrune::platform {
namespace {

std::string_view bytes(const PageBuffer& buffer) {
  return {buffer.data(), buffer.size()};
}

// Whatever the sizes on the way, a buffer holds what was written up to its
// end and zeros beyond, small or spanning large pages.
TEST(PageBuffer, KeepsItsBytesAndZeroFillsWhatItGains) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{40} << 20}) {
    SCOPED_TRACE(size);
    PageBuffer buffer(size);
    EXPECT_EQ(bytes(buffer), std::string(size, '\0'));
    std::memset(buffer.data(), 'x', size);
    buffer.resize(size / 2);  // shrinks within its pages
    buffer.resize(size);      // and the bytes it gave up come back as zeros
    EXPECT_EQ(bytes(buffer),
              std::string(size / 2, 'x') + std::string(size - size / 2, '\0'));
    buffer.resize(size * 3);  // grows into new pages
    EXPECT_EQ(bytes(buffer).substr(0, size / 2), std::string(size / 2, 'x'));
    EXPECT_EQ(bytes(buffer).substr(size / 2),
              std::string(size * 3 - size / 2, '\0'));
    const PageBuffer moved(std::move(buffer));
    EXPECT_EQ(bytes(moved).substr(0, size / 2), std::string(size / 2, 'x'));
  }
}

}  // namespace
}  // namespace kestrune::platform
