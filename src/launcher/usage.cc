/*
 * Keeps the launcher's options in one table and answers questions about the command line from it.
 * find() resolves a name or alias to its row, and both optionGiven() and unknownOption() rest on
 * that lookup, while usageText() prints the same rows through optionLines(). A new row therefore
 * reaches the help and the check for unknown options together. The other sections of the help are
 * fixed text and have to be kept in step by hand.
 */
#include "launcher/usage.h"

#include <algorithm>
#include <cstring>

#include "base/unicode.h"

namespace kestrune {

namespace {

// The one list of options: "--help" prints it, and a launch from a terminal
// refuses whatever is not in it.
constexpr LauncherOption kOptions[] = {
    {"--project", nullptr, "FOLDER",
     "run the engine on a project folder instead of the\npacks in the package"},
    {"--port", nullptr, "NUMBER",
     "the local service's port (1024 through 65535)"},
    {"--service-only", nullptr, nullptr,
     "start or reuse the service, start no client"},
    {"--two-clients", nullptr, nullptr, "start two clients side by side"},
    {"--second-client", nullptr, nullptr,
     "every started client uses the second client's files"},
    {"--no-ui", nullptr, nullptr, "never show the failure alert"},
    {"--status", nullptr, nullptr,
     "print what a launch would find, change nothing"},
    {"--stop-service", nullptr, nullptr,
     "stop this save's local profile service (and what\nit started), waiting "
     "up to 10 seconds for it"},
    {"--version", "-V", nullptr, "print the version"},
    {"--help", "-h", nullptr, "print this text"},
};

// The width of the column of option names in "--help".
constexpr std::size_t kNameColumn = 20;

// Matches the whole argument, so "--port=5" finds nothing. The result points into the constant
// table and stays valid for the whole run; null means that no row matches.
const LauncherOption* find(std::string_view argument) {
  for (const LauncherOption& option : kOptions) {
    // The alias is tested for null first, because comparing a string_view with a null pointer is
    // undefined.
    if (argument == option.name ||
        (option.alias != nullptr && argument == option.alias)) {
      return &option;
    }
  }
  return nullptr;
}

std::string optionLines() {
  std::string text;
  for (const LauncherOption& option : kOptions) {
    std::string name = std::string("  ") + option.name;
    if (option.alias != nullptr) name += std::string(", ") + option.alias;
    if (option.value != nullptr) name += std::string(" ") + option.value;
    name += "  ";
    // "  --port NUMBER  " has 17 characters and is padded to 20, while "  --project FOLDER  "
    // fills the 20 exactly. A longer name would keep its two trailing spaces but push its first
    // help line out of the column.
    if (name.size() < kNameColumn) name.resize(kNameColumn, ' ');
    std::string_view help = option.help;
    text += name;
    for (;;) {
      const auto end = help.find('\n');
      // Without a further newline `end` is npos and substr() takes all the rest.
      text += help.substr(0, end);
      text += '\n';
      // Has to come before remove_prefix(): npos + 1 wraps to 0, which would remove nothing and
      // repeat the last line forever.
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
      text += std::string(kNameColumn, ' ');
    }
  }
  return text;
}

}  // namespace

std::span<const LauncherOption> launcherOptions() { return kOptions; }

// Either spelling may be asked for: "-h" resolves to the "--help" row, and then both forms are
// looked for. A name outside the table is looked up just as it stands.
bool optionGiven(const Context& ctx, std::string_view name) {
  const LauncherOption* option = find(name);
  if (option == nullptr) return ctx.flag(name);
  return ctx.flag(option->name) ||
         (option->alias != nullptr && ctx.flag(option->alias));
}

// Returns the first argument that starts with a dash and is in no row. For "--port", "-5",
// "--prot" the second is skipped as the port's value and "--prot" is returned; a lone "-" is
// reported too.
std::optional<std::string> unknownOption(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    // The empty test comes first because front() on an empty string is undefined.
    if (argument.empty() || argument.front() != '-') continue;
    const LauncherOption* option = find(argument);
    if (option == nullptr) return argument;
    // Whatever follows an option that takes a value is that value, as
    // option() reads it: "--port -5" is a port out of range, not a typo.
    if (option->value != nullptr) ++i;
  }
  return std::nullopt;
}

std::string unknownOptionLine(std::string_view argument) {
  return "Kestrune Beta: Unknown option \"" + printable(argument) +
         "\". Run it with --help to see the options.";
}

// Both the version line and the "version" fact of --status take their text from here, so the two
// agree.
const char* launcherVersion() { return KESTRUNE_VERSION; }

std::string versionLine() {
  return std::string("Kestrune Beta launcher ") + launcherVersion();
}

std::string usageText() {
  std::string text =
      "Usage: kestrune-launcher [options]\n"
      "\n"
      "Starts the Kestrune Beta local profile service for this player's save\n"
      "(or reuses the one already running), prints one ready line and starts\n"
      "the game, then exits. Opening the Kestrune Beta package does the same.\n"
      "\n"
      "Options:\n";
  // The "10 seconds" in the --stop-service row is plain text, not derived from kStopBound, so a
  // change to that bound needs a change there as well.
  text += optionLines();
  text +=
      "\n"
      "Environment:\n"
      "  KESTRUNE_USER_DATA   the save root\n"
      "  KESTRUNE_LOCAL_PORT  the port when --port is absent (default 42420)\n"
      "  GODOT_BIN            the engine used with --project\n";
#if defined(__APPLE__)
  text +=
      "\n"
      "Without KESTRUNE_USER_DATA the save root is\n"
      "  ~/Library/Application Support/Godot/app_userdata/KESTRUNE\n";
#else
  text +=
      "  XDG_DATA_HOME        where the save root lies when "
      "KESTRUNE_USER_DATA\n"
      "                       is absent: "
      "$XDG_DATA_HOME/godot/app_userdata/KESTRUNE\n"
      "                       (default "
      "~/.local/share/godot/app_userdata/KESTRUNE)\n";
#endif
  text +=
      "\n"
      "Package layouts:\n"
      "  bundle  Kestrune Beta.app/Contents/MacOS/kestrune-launcher, with\n"
      "          Contents/MacOS/KestruneEngine and the packs (server.pck,\n"
      "          Kestrune_Beta.pck) in Contents/Resources\n";
#if !defined(__APPLE__)
  // The flat layout is left out of the help on Apple systems, though --status can still name it
  // there.
  text +=
      "  flat    the launcher in any other folder, the packs beside it and "
      "the\n"
      "          engine in that folder's Contents/MacOS/KestruneEngine\n";
#endif
  text +=
      "\n"
      "Exit status:\n"
      "  0  the service is ready and the clients were started (or, with\n"
      "     --help, --version or --status, the text was printed; with\n"
      "     --stop-service, the service was stopped or was not running)\n"
      "  1  the launch failed, or --stop-service found the service still\n"
      "     running after its wait; one line on the error stream says why\n"
      "  2  an argument that is no option was typed at a terminal (without a\n"
      "     terminal, arguments that are no option are ignored)\n";
  return text;
}

}  // namespace kestrune
