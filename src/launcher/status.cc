#include "launcher/status.h"

#include <sys/stat.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unicode.h"
#include "launcher/engine.h"
#include "launcher/port.h"
#include "launcher/save_tree.h"
#include "launcher/usage.h"
#include "migration/cleanup.h"
#include "migration/pre_migration_backup.h"
#include "platform/platform.h"
#include "profiles/access_file.h"
#include "profiles/identity.h"
#include "profiles/primary_profile.h"
#include "profiles/seed_manifest.h"
#include "save/database.h"
#include "save/database_check.h"
#include "save/shapes.h"
#include "service/existing_service.h"
#include "service/health.h"
#include "store/file_manager.h"
#include "store/json_document.h"

namespace kestrune {

namespace {

class Facts {
 public:
  explicit Facts(std::ostream& out) : out_(out) {}
  // Paths and messages keep their control characters escaped, so that each
  // fact stays one line.
  void add(const std::string& name, const std::string& value) {
    out_ << name << ": " << printable(value) << "\n";
  }

 private:
  std::ostream& out_;
};

std::string presence(const std::string& path) {
  try {
    return path + (fm::exists(path) ? "" : " (missing)");
  } catch (const std::exception& error) {
    return path + " (" + error.what() + ")";
  }
}

// Something is at `path`, a dangling link included.
bool present(const std::string& path) {
  try {
    return fm::exists(path);
  } catch (const std::exception&) {
    return true;
  }
}

// "absent", "valid", or "invalid: " and what the launch would report.
std::string verdict(const std::string& path,
                    const std::function<bool(const Json&)>& valid,
                    const char* message) {
  try {
    if (!fm::exists(path)) return "absent";
    return valid(document::read(path)) ? "valid"
                                       : std::string("invalid: ") + message;
  } catch (const std::exception& error) {
    return std::string("invalid: ") + error.what();
  }
}

std::optional<Json> readRecord(const std::string& path) {
  try {
    if (!fm::exists(path)) return std::nullopt;
    return document::read(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string integerText(const Json& record, const char* key) {
  const auto it = record.find(key);
  const auto value = it == record.end() ? std::nullopt : integerValue(*it);
  return value ? std::to_string(*value) : std::string("unknown");
}

std::string migration(const std::string& marker, const char* stamp_key) {
  try {
    if (!fm::exists(marker)) return "not done";
  } catch (const std::exception& error) {
    return std::string("unknown: ") + error.what();
  }
  const auto record = readRecord(marker);
  if (record) {
    const auto stamp = record->find(stamp_key);
    if (stamp != record->end() && stamp->is_string()) {
      return "done " + stamp->get<std::string>();
    }
  }
  return "done";
}

std::string fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return std::to_string(st.st_size) + " bytes";
}

void engineFacts(const Context& ctx, Facts& facts) {
  const platform::PackageFolders package =
      platform::packageFolders(ctx.program);
  const bool bundle =
      package.resources == paths::join(package.package, "Contents/Resources");
  facts.add("package",
            package.package + (bundle ? " (bundle layout)" : " (flat layout)"));
  const EngineLocation engine = chooseEngine(ctx, package);
  facts.add("engine",
            engine.executable + (fm::isExecutableFile(engine.executable)
                                     ? " (executable)"
                                     : " (missing or not executable)"));
  if (engine.project) {
    facts.add("project", presence(*engine.project));
  } else {
    facts.add("service pack", presence(engine.engine_args.at(1)));
    facts.add("client pack", presence(engine.client_args.at(1)));
  }
}

void serviceFacts(const Context& ctx, const SaveTree& save, Facts& facts) {
  const char* sources[] = {"--port", "KESTRUNE_LOCAL_PORT", "default"};
  Port port;
  try {
    port = choosePort(ctx);
  } catch (const LaunchError& error) {
    facts.add("port", std::string("invalid: ") + error.what());
    return;
  }
  facts.add("port", std::to_string(port.number) + " (from " +
                        sources[static_cast<int>(portSource(ctx))] + ")");

  const ServiceFiles files = serviceFiles(save);
  const auto record =
      readRecord(paths::join(save.multiplayer, "service-process.json"));
  const std::string recorded_port =
      record ? integerText(*record, "port") : std::string();
  const std::string chosen = std::to_string(port.number);

  const std::optional<Json> reply = health(port.number);
  if (!reply) {
    try {
      refuseSecondService(save.multiplayer, files, port.number);
      facts.add("service", "nothing answers on port " + chosen);
    } catch (const LaunchError& error) {
      facts.add("service", std::string("refused: ") + error.what());
    }
  } else {
    try {
      acceptRunningService(*reply, platform::loopbackListenerOwner(port.number),
                           port.number, files);
      facts.add("service", "this save's service runs on port " + chosen +
                               " (pid " +
                               (record && recorded_port == chosen
                                    ? integerText(*record, "pid")
                                    : std::string("not recorded")) +
                               ")");
    } catch (const LaunchError& error) {
      facts.add("service", std::string("refused: ") + error.what());
    }
  }
  if (record && recorded_port != chosen) {
    facts.add("recorded service", "pid " + integerText(*record, "pid") +
                                      " on port " + recorded_port);
  }
}

void fileFacts(const SaveTree& save, Facts& facts) {
  const ServiceFiles files = serviceFiles(save);
  facts.add("access file",
            verdict(files.access, isValidAccessFile, kInvalidAccess));
  facts.add("seed manifest",
            verdict(files.seed, isValidSeedManifest, kInvalidSeedManifest));
  facts.add("identity record", verdict(
                                   save.identity,
                                   [&](const Json& record) {
                                     return isValidIdentity(
                                         record, save.primary_profile);
                                   },
                                   kIdentityMismatch));
  if (!present(save.primary_profile) &&
      present(save.primary_profile + ".bak")) {
    facts.add("primary profile",
              std::string("invalid: ") + kMissingProfileWithBackup);
  } else {
    facts.add("primary profile",
              verdict(save.primary_profile, isValidPrimaryProfile,
                      kUnsupportedProfile));
  }

  std::string database = "absent";
  try {
    if (isValidDatabaseFile(files.store)) {
      database = "valid";
    } else if (isValidDatabaseFile(files.store + ".bak")) {
      database = "valid backup (service.json.bak)";
    } else if (present(files.store) || present(files.store + ".bak")) {
      database = std::string("invalid: ") + kInvalidDatabase;
    }
  } catch (const std::exception& error) {
    database = std::string("invalid: ") + error.what();
  }
  facts.add("database", database);

  facts.add("pre-migration backup",
            migration(paths::join(save.multiplayer, kLocalProfilesMarker),
                      "created_at"));
  std::string cleanup = migration(
      paths::join(save.multiplayer, kSyntheticCleanupMarker), "completed_at");
  if (present(paths::join(save.multiplayer, kPendingCleanupRecord))) {
    cleanup += " (a record of an unfinished run is kept for the next one)";
  }
  facts.add("synthetic-account cleanup", cleanup);

  for (const char* log : {"service.log", "client.log", "second-client.log"}) {
    const std::string path = paths::join(save.multiplayer, log);
    std::string size = fileSize(path);
    if (present(path + ".1")) size += ", previous " + fileSize(path + ".1");
    facts.add(log, size);
  }
}

}  // namespace

void printStatus(const Context& ctx, std::ostream& out) {
  Facts facts(out);
  facts.add("version", launcherVersion());
  // What cannot be found out is a fact too, never a failure of the question.
  try {
    engineFacts(ctx, facts);
  } catch (const std::exception& error) {
    facts.add("engine", std::string("unknown: ") + error.what());
  }
  SaveTree save;
  try {
    save = resolveSaveTree(ctx);
  } catch (const std::exception& error) {
    facts.add("save root", std::string("invalid: ") + error.what());
    out.flush();
    return;
  }
  facts.add("save root", presence(save.root));
  facts.add("game folder", presence(save.game_folder));
  facts.add("multiplayer folder", presence(save.multiplayer));
  try {
    serviceFacts(ctx, save, facts);
    fileFacts(save, facts);
  } catch (const std::exception& error) {
    facts.add("stopped", error.what());
  }
  out.flush();
}

}  // namespace kestrune
