#include "launcher/usage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrune {
namespace {

TEST(Options, UnknownOptionIsTheFirstDashArgumentNotInTheTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> unknown;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--no-ui", "--service-only", "--two-clients", "--second-client"},
       std::nullopt},
      {{"-h"}, std::nullopt},
      {{"-V", "--status", "--stop-service"}, std::nullopt},
      {{"--stauts"}, "--stauts"},
      {{"--help", "--bogus"}, "--bogus"},  // refused before help answers
      {{"-H"}, "-H"},                      // case counts
      {{"-"}, "-"},
      {{"--"}, "--"},
      {{"--port=1024"}, "--port=1024"},  // no joined form
      {{"--ports", "1024"}, "--ports"},  // no prefix match
      {{"plain", "words"}, std::nullopt},
      // What follows an option that takes a value is its value, whatever
      // it holds, as option() reads it.
      {{"--port", "-5"}, std::nullopt},
      {{"--project", "--weird-folder", "--no-ui"}, std::nullopt},
      {{"--project", "--port", "--x"}, "--x"},
      {{"--port", "1", "--port", "-2"}, std::nullopt},
      {{"--port"}, std::nullopt},  // last: no value, and known
      {{"--no-ui", "-psn_0_1234"}, "-psn_0_1234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unknownOption(c.args), c.unknown)
        << ::testing::PrintToString(c.args);
  }
}

TEST(Options, ShortFormsCountAsTheirOption) {
  Context ctx;
  ctx.args = {"-h", "-V"};
  EXPECT_TRUE(optionGiven(ctx, "--help"));
  EXPECT_TRUE(optionGiven(ctx, "--version"));
  EXPECT_FALSE(optionGiven(ctx, "--status"));
  ctx.args = {"--help"};
  EXPECT_TRUE(optionGiven(ctx, "--help"));
  EXPECT_FALSE(optionGiven(ctx, "--version"));
  ctx.args = {"-v", "-help", "--h"};  // none is a short form
  EXPECT_FALSE(optionGiven(ctx, "--help"));
  EXPECT_FALSE(optionGiven(ctx, "--version"));
}

TEST(Options, RefusalNamesTheArgumentOnOneLine) {
  EXPECT_EQ(unknownOptionLine("--stauts"),
            "Kestrune Beta: Unknown option \"--stauts\". Run it with --help "
            "to see the options.");
  EXPECT_EQ(unknownOptionLine("--a\nb"),
            "Kestrune Beta: Unknown option \"--a\\nb\". Run it with --help "
            "to see the options.");
}

// Every option of the table is in the help, with its short form and value,
// in the one column that the help's lines share.
TEST(Options, HelpListsTheTable) {
  const std::string help = usageText();
  for (const LauncherOption& option : launcherOptions()) {
    std::string shown = std::string("\n  ") + option.name;
    if (option.alias != nullptr) shown += std::string(", ") + option.alias;
    if (option.value != nullptr) shown += std::string(" ") + option.value;
    const auto at = help.find(shown + " ");
    ASSERT_NE(at, std::string::npos) << shown;
    const auto text = help.find_first_not_of(' ', at + shown.size());
    EXPECT_EQ(text - at - 1, 20u) << shown;
    const std::string first(option.help, std::strcspn(option.help, "\n"));
    EXPECT_EQ(help.substr(text, first.size()), first) << shown;
  }
}

}  // namespace
}  // namespace kestrune
