/*
 * Runs tables of arguments and an optional KESTRUNE_LOCAL_PORT through the three readers of the
 * port setting. Each case builds a fresh Context, so no case sees another's settings. The first
 * table pins the port choosePort returns or its failure, the second the fields of readPortText
 * behind that choice, and the third the wording of describePort. The last loop also holds
 * describePort against choosePort, so the status text and the launch cannot drift apart unnoticed.
 */
#include "launcher/port.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kestrune {
namespace {

// Spelled out rather than taken from kPortRange, so that a changed wording in the header shows up
// here.
constexpr const char* kRange = "Choose a local port from 1024 through 65535.";

TEST(ChoosePort, Table) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    int port;  // 0: fails with the range message
  };
  // The long numbers sit on the edges of int64. "-9223372036854775808" has the magnitude INT64_MAX
  // + 1, which is accepted with a minus sign, so it is a number and fails the range check. The
  // same digits without the sign do not fit and count as no number, which gives 42420.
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
    // With nullopt the key stays out of the map, which is how a case stands for an unset variable.
    if (c.env) ctx.env["KESTRUNE_LOCAL_PORT"] = *c.env;
    const std::string label =
        ::testing::PrintToString(c.args) + " env " + c.env.value_or("(none)");
    if (c.port == 0) {
      try {
        choosePort(ctx);
        // Reached only when choosePort returns; the failure is recorded with the case's label and
        // the loop goes on to the next case.
        ADD_FAILURE() << label << " did not fail";
      } catch (const LaunchError& e) {
        EXPECT_EQ(e.description, kRange) << label;
      }
    } else {
      const Port port = choosePort(ctx);
      EXPECT_EQ(port.number, c.port) << label;
      // Built by hand, not with serverUrl, so the address format is checked as well.
      EXPECT_EQ(port.server_url, "ws://127.0.0.1:" + std::to_string(c.port))
          << label;
    }
  }
}

// What "--status" tells of the port text: where it came from, whether it
// is a number, and what the launch reads it as.
TEST(PortText, SourceAndReading) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string text;
    std::int64_t value;
    PortSource source;
    bool number;
    bool flag_without_value;
  };
  // readPortText does not judge the range: "80" comes back as the number 80, and choosePort is
  // what refuses it. A lone "--port" leaves the source to the variable or the default and only
  // sets flag_without_value, while "--port" with an empty text is still the flag's value, and not
  // a number.
  const Case cases[] = {
      {{}, std::nullopt, "", 42420, PortSource::kDefault, true, false},
      {{"--port", "+1024"},
       "2000",
       "+1024",
       1024,
       PortSource::kFlag,
       true,
       false},
      {{"--port", "abc"},
       "2000",
       "abc",
       42420,
       PortSource::kFlag,
       false,
       false},
      {{"--port", "80"},
       std::nullopt,
       "80",
       80,
       PortSource::kFlag,
       true,
       false},
      {{}, "x1", "x1", 42420, PortSource::kEnvironment, false, false},
      {{"--port"}, "2000", "2000", 2000, PortSource::kEnvironment, true, true},
      {{"--port"}, std::nullopt, "", 42420, PortSource::kDefault, true, true},
      {{"--port", ""},
       std::nullopt,
       "",
       42420,
       PortSource::kFlag,
       false,
       false},
  };

  for (const Case& c : cases) {
    Context ctx;
    ctx.args = c.args;
    if (c.env) ctx.env["KESTRUNE_LOCAL_PORT"] = *c.env;
    const PortText port = readPortText(ctx);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(port.source, c.source) << label;
    EXPECT_EQ(port.text, c.text) << label;
    EXPECT_EQ(port.number, c.number) << label;
    EXPECT_EQ(port.value, c.value) << label;
    EXPECT_EQ(port.flag_without_value, c.flag_without_value) << label;
  }
}

// A support desk sees what the launch will really use, and why.
TEST(PortText, StatusShowsTheTextAndWhatTheLaunchMakesOfIt) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    const char* shown;
  };
  // A line break in the text must come out as a backslash and an n, so that the status stays on
  // one line.
  const Case cases[] = {
      {{}, std::nullopt, "42420 (the default)"},
      {{"--port", "1024"}, "2000", "1024 (from --port)"},
      {{}, "2000", "2000 (from KESTRUNE_LOCAL_PORT)"},
      {{"--port", "abc"},
       std::nullopt,
       "42420 (the default, as --port \"abc\" is not a number)"},
      {{"--port", "abc"},
       "2000",
       "42420 (the default, as --port \"abc\" is not a number; "
       "KESTRUNE_LOCAL_PORT is not read)"},
      {{},
       " 2000",
       "42420 (the default, as KESTRUNE_LOCAL_PORT \" 2000\" is not a "
       "number)"},
      {{"--port", "a\nb"},
       std::nullopt,
       "42420 (the default, as --port \"a\\nb\" is not a number)"},
      {{"--port", "80"},
       std::nullopt,
       "invalid: --port \"80\" is out of range; the launch stops with "
       "\"Choose a local port from 1024 through 65535.\""},
      {{},
       "99999",
       "invalid: KESTRUNE_LOCAL_PORT \"99999\" is out of range; the launch "
       "stops with \"Choose a local port from 1024 through 65535.\""},
      {{"--port"},
       "2000",
       "2000 (from KESTRUNE_LOCAL_PORT); --port is last and has no value"},
      {{"--port"},
       std::nullopt,
       "42420 (the default); --port is last and has no value"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.args = c.args;
    if (c.env) ctx.env["KESTRUNE_LOCAL_PORT"] = *c.env;
    EXPECT_EQ(describePort(ctx), c.shown) << ::testing::PrintToString(c.args);
    // Whatever it says, it names the port the launch chooses.
    try {
      // rfind with position 0 matches only at the start, so 0 means "begins with". The " (" after
      // the number stops 2000 from matching a longer number such as 20001. For a port out of range
      // choosePort throws instead, and the handler expects the "invalid: " wording.
      EXPECT_EQ(describePort(ctx).rfind(
                    std::to_string(choosePort(ctx).number) + " (", 0),
                0u);
    } catch (const LaunchError&) {
      EXPECT_EQ(describePort(ctx).rfind("invalid: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace kestrune
