#include "launcher/usage.h"

namespace kestrune {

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
      "Options:\n"
      "  --project FOLDER  run the engine on a project folder instead of the\n"
      "                    packs in the package\n"
      "  --port NUMBER     the local service's port (1024 through 65535)\n"
      "  --service-only    start or reuse the service, start no client\n"
      "  --two-clients     start two clients side by side\n"
      "  --second-client   every started client uses the second client's "
      "files\n"
      "  --no-ui           never show the failure alert\n"
      "  --status          print what a launch would find, change nothing\n"
      "  --stop-service    stop this save's local profile service (and what\n"
      "                    it started), waiting up to 10 seconds for it\n"
      "  --version         print the version\n"
      "  --help            print this text\n"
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
      "     running after its wait; one line on the error stream says why\n";
  return text;
}

}  // namespace kestrune
