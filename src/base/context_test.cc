/*
 * Checks the argument lookups and the environment snapshot. The option tests fill a Context's
 * arguments by hand through withArgs, so they need no argv; the last test goes through makeContext
 * and so covers the reading of both arrays.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

Context withArgs(std::vector<std::string> args) {
  Context ctx;
  ctx.args = std::move(args);
  return ctx;
}

TEST(Option, FirstOccurrenceWholeArgumentOnly) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> port;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--port"}, std::nullopt},  // last: no value
      {{"--no-ui", "--port"}, std::nullopt},
      {{"--port", "1024"}, "1024"},
      {{"--port", "1", "--port", "2"}, "1"},  // later ones never seen
      {{"--port", "--two-clients"}, "--two-clients"},
      {{"--port=1024"}, std::nullopt},      // no joined form
      {{"--ports", "1024"}, std::nullopt},  // no prefix match
      {{"x", "--port", ""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withArgs(c.args).option("--port"), c.port)
        << ::testing::PrintToString(c.args);
  }
}

TEST(Option, ValueAlsoCountsAsFlag) {
  // option() does not mark a value as used, so the same element answers both as the value of
  // --port and as a flag.
  const Context ctx = withArgs({"--port", "--two-clients"});
  EXPECT_TRUE(ctx.flag("--two-clients"));
  EXPECT_FALSE(ctx.flag("--service-only"));
}

TEST(Context, SnapshotDropsProgramPathAndKeepsEnvironment) {
  const char* argv[] = {"/x/launcher", "--no-ui", nullptr};
  // A repeated name, a second '=', an empty value and an entry without '=' share one array; three
  // names survive: A, B and C.
  const char* envp[] = {"A=1", "B==2", "A=shadowed", "C=", "junk", nullptr};
  const Context ctx = makeContext(2, argv, envp);
  EXPECT_EQ(ctx.program, "/x/launcher");
  EXPECT_EQ(ctx.args, std::vector<std::string>{"--no-ui"});
  EXPECT_EQ(ctx.variable("A"), "1");
  EXPECT_EQ(ctx.variable("B"), "=2");
  EXPECT_EQ(ctx.variable("C"), "");
  EXPECT_EQ(ctx.variable("a"), std::nullopt);  // case-sensitive
  EXPECT_EQ(ctx.env.size(), 3u);

  // With argc 1 the argument loop, which starts at 1, never runs.
  const char* only_program[] = {"/x/launcher", nullptr};
  EXPECT_TRUE(makeContext(1, only_program, envp).args.empty());
}

}  // namespace
}  // namespace kestrune
