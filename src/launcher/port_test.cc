/*
 * Runs choosePort over a table of arguments and environment values, each case on a fresh Context,
 * and checks either the port and its URL or the message of the failure.
 */
#include "launcher/port.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kestrune {
namespace {

constexpr const char* kRange = "Choose a local port from 1024 through 65535.";

TEST(ChoosePort, Table) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    int port;  // 0: fails with the range message
  };
  // Size decides between the two outcomes for bad numbers: 65536 and -9223372036854775808 fit in
  // int64 and fail the range check, while 9223372036854775808 does not fit and falls back to
  // 42420. Unreadable "--port" text hides the environment's 65535, but a "--port" with no value
  // after it lets that through.
  const Case cases[] = {
      {{}, std::nullopt, 42420},
      {{"--port", "1024"}, std::nullopt, 1024},
      {{"--port", "+1024"}, std::nullopt, 1024},
      {{"--port", "0001024"}, std::nullopt, 1024},
      {{"--port", "65535"}, std::nullopt, 65535},
      {{"--port", "1023"}, std::nullopt, 0},
      {{"--port", "65536"}, std::nullopt, 0},
      {{"--port", "0"}, std::nullopt, 0},
      {{"--port", "-5"}, std::nullopt, 0},
      {{"--port", "-9223372036854775808"}, std::nullopt, 0},
      {{"--port", "abc"}, std::nullopt, 42420},
      {{"--port", " 1024"}, std::nullopt, 42420},
      {{"--port", "1024 "}, std::nullopt, 42420},
      {{"--port", "80.80"}, std::nullopt, 42420},
      {{"--port", "+"}, std::nullopt, 42420},
      {{"--port", "+-1024"}, std::nullopt, 42420},
      {{"--port", ""}, std::nullopt, 42420},
      {{"--port", "99999999999999999999"}, std::nullopt, 42420},
      {{"--port", "9223372036854775808"}, std::nullopt, 42420},
      {{"--port", "abc"}, "65535", 42420},
      {{}, "65535", 65535},
      {{"--port"}, "65535", 65535},
      {{}, "1", 0},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.args = c.args;
    if (c.env) ctx.env["KESTRUNE_LOCAL_PORT"] = *c.env;
    // Names the case in every message, since all of them share one loop.
    const std::string label =
        ::testing::PrintToString(c.args) + " env " + c.env.value_or("(none)");
    if (c.port == 0) {
      try {
        choosePort(ctx);
        // Reached only when choosePort returns, which a case with port 0 must not let pass.
        ADD_FAILURE() << label << " did not fail";
      } catch (const LaunchError& e) {
        EXPECT_EQ(e.description, kRange) << label;
      }
    } else {
      const Port port = choosePort(ctx);
      EXPECT_EQ(port.number, c.port) << label;
      EXPECT_EQ(port.server_url, "ws://127.0.0.1:" + std::to_string(c.port))
          << label;
    }
  }
}

}  // namespace
}  // namespace kestrune
