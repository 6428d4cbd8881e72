// Options as a person types them at a terminal, and as a desktop or a
// store's client passes them without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "e2e/harness.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the launcher of `box` with standard error on a fresh pseudo-terminal
// and standard output on a pipe. The terminal's "\r\n" is given back as
// "\n".
Result runAtTerminal(const Sandbox& box, const std::vector<std::string>& args) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int out[2];
  if (tty < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("no terminal side or pipe");
  }
  const pid_t pid = box.start(args, {}, out[1], tty);
  ::close(out[1]);
  ::close(tty);
  Result r = collect(pid, out[0], master, std::chrono::seconds(30));
  std::string err;
  for (std::size_t i = 0; i < r.err.size(); ++i) {
    if (r.err[i] == '\r' && i + 1 < r.err.size() && r.err[i + 1] == '\n') {
      continue;
    }
    err += r.err[i];
  }
  r.err = err;
  return r;
}

std::string refusal(const std::string& shown) {
  return "Kestrune Beta: Unknown option \"" + shown +
         "\". Run it with --help to see the options.\n";
}

// A typo at a terminal is told before anything is created, locked or
// started, whatever else is on the command line.
TEST(OptionsE2E, UnknownOptionAtATerminalIsRefusedBeforeAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  const Case cases[] = {
      {{"--stauts"}, "--stauts"},
      {{"--no-ui", "--service-only", "--two-client"}, "--two-client"},
      {{"--help", "-x"}, "-x"},
      {{"--port", "1024", "--prot", "1025"}, "--prot"},
      {{"--no-ui", "--bad\x1b[2J"}, "--bad\\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Sandbox box;
    const Result r = runAtTerminal(box, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(c.shown));
    EXPECT_FALSE(exists(box.save_root));
    EXPECT_FALSE(exists(box.root + "/home/.local"));
  }
}

// Without a terminal, an argument the launcher does not know is someone
// else's, and the launch goes on as it did before.
TEST(OptionsE2E, UnknownOptionWithoutATerminalIsIgnored) {
  Sandbox box;
  const Result r =
      box.run({"--no-ui", "--service-only", "--stauts", "-psn_0_1234"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));
  EXPECT_EQ(r.err, "");
}

// What follows an option that takes a value is that value, even when it
// begins with "-": a launch at a terminal reads "--port -5" as a port out of
// range, the same as without one.
TEST(OptionsE2E, ValuesOfOptionsAreNeverTakenForOptions) {
  Sandbox box;
  const Result at_terminal = runAtTerminal(box, {"--no-ui", "--port", "-5"});
  EXPECT_EQ(at_terminal.status, 1);
  EXPECT_EQ(at_terminal.err,
            "Kestrune Beta: Choose a local port from 1024 through 65535.\n");
  const Result without = box.run({"--no-ui", "--port", "-5"});
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.err, at_terminal.err);
}

TEST(OptionsE2E, ShortFormsOfHelpAndVersion) {
  Sandbox box;
  fs::remove(box.engine);  // a launch would fail
  const Result help = box.run({"--help"});
  ASSERT_EQ(help.status, 0);
  const Result version = box.run({"--version"});
  ASSERT_EQ(version.status, 0);
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "at a terminal" : "without a terminal");
    const Result h = terminal ? runAtTerminal(box, {"-h"}) : box.run({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
    EXPECT_EQ(h.err, "");
    const Result v = terminal ? runAtTerminal(box, {"-V"}) : box.run({"-V"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, version.out);
    EXPECT_EQ(v.err, "");
  }
  EXPECT_NE(help.out.find("  --help, -h "), std::string::npos);
  EXPECT_NE(help.out.find("  --version, -V "), std::string::npos);
  EXPECT_FALSE(exists(box.save_root));
}

}  // namespace
}  // namespace kestrune::e2e
