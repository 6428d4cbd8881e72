#include "launcher/status.h"

#include <optional>
#include <string>

#include "base/error.h"
#include "base/unicode.h"
#include "files/file_manager.h"
#include "launcher/engine.h"
#include "launcher/port.h"
#include "launcher/save_tree.h"
#include "launcher/usage.h"
#include "migration/backup_folder.h"
#include "migration/cleanup.h"
#include "migration/pre_migration_backup.h"
#include "platform/platform.h"
#include "profiles/access_file.h"
#include "profiles/identity.h"
#include "profiles/primary_profile.h"
#include "profiles/seed_manifest.h"
#include "save/layout.h"
#include "save/verdict.h"
#include "service/existing_service.h"
#include "service/health.h"
#include "service/store_identity.h"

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
  // Not owned: the stream must outlive this object.
  std::ostream& out_;
};

// "absent", "valid", "invalid: " and the line the launch would stop with,
// or "unreadable: " and the system's reason; `absent` and `valid` name those
// two verdicts where a step has words of its own for them.
std::string said(const Verdict& verdict, const std::string& absent = "absent",
                 const std::string& valid = "valid") {
  // Without an error only two verdicts are left, valid and absent; the states below can therefore
  // rely on an error being there.
  if (!verdict.error) return verdict.valid() ? valid : absent;
  if (verdict.state == Verdict::State::kUnreadable) {
    return "unreadable: " + reasonOf(*verdict.error);
  }
  return "invalid: " + verdict.error->description;
}

// A path, marked when it is not there or cannot be looked at.
std::string placed(const std::string& path, const Verdict& verdict) {
  // A valid path is printed bare; an absent one becomes "{path} (missing)", and one with an error
  // carries that error in the brackets.
  if (verdict.valid()) return path;
  return path + " (" + said(verdict, "missing") + ")";
}

// A step's marker: "done" and its stamp, or "not done".
std::string doneText(const Verdict& marker) {
  return said(marker, "not done",
              marker.note.empty() ? "done" : "done " + marker.note);
}

std::string pidText(const Verdict& record) {
  const auto pid = recordedPid(record);
  return pid ? std::to_string(*pid) : std::string("unknown");
}

// What --stop-service would stop: the processes that serve this save's
// store, by the same search.
std::string serviceProcesses(const ServiceFiles& files) {
  const auto servers = servicesOf(ThisStore(files.store));
  if (!servers) return "unknown: the list of running programs cannot be read";
  if (servers->empty()) return "none";
  std::string text;
  for (const platform::StoreServer& server : *servers) {
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(server.pid);
    if (server.port) text += " on port " + std::to_string(*server.port);
    if (server.store != files.store)
      text += " (started as " + server.store + ")";
  }
  return text + "; --stop-service stops " +
         (servers->size() == 1 ? "it" : "them");
}

void engineFacts(const Context& ctx, Facts& facts) {
  const platform::PackageFolders package =
      platform::packageFolders(ctx.program);
  // The layout is told from the paths alone: a bundle keeps its resources in Contents/Resources
  // under the package.
  const bool bundle =
      package.resources == paths::join(package.package, "Contents/Resources");
  facts.add("package",
            package.package + (bundle ? " (bundle layout)" : " (flat layout)"));
  // If this throws, the package line is already out and printStatus adds an "engine: unknown" line
  // after it.
  const EngineLocation engine = chooseEngine(ctx, package);
  facts.add("engine",
            engine.executable + (fm::isExecutableFile(engine.executable)
                                     ? " (executable)"
                                     : " (missing or not executable)"));
  if (engine.project) {
    facts.add("project",
              placed(*engine.project, inspectPresence(*engine.project)));
  } else {
    // Without a project, the second argument of each list is the path of a pack, so both lists
    // must hold at least two entries.
    for (const auto& [name, pack] :
         {std::pair{"service pack", engine.engine_args.at(1)},
          std::pair{"client pack", engine.client_args.at(1)}}) {
      facts.add(name, placed(pack, inspectPresence(pack)));
    }
  }
}

void serviceFacts(const Context& ctx, const SaveTree& save, Facts& facts) {
  facts.add("port", describePort(ctx));
  Port port;
  try {
    port = choosePort(ctx);
  } catch (const LaunchError&) {
    return;  // told above
  }

  const ServiceFiles files = serviceFiles(save);
  const Verdict record = inspectServiceRecord(save.multiplayer);
  const bool recorded_here =
      record.valid() && recordedPort(record) == port.number;
  const std::string chosen = std::to_string(port.number);

  // The launch's own decision, and the message it would stop with.
  try {
    if (std::optional<Json> reply = health(port.number); !reply) {
      refuseSecondService(save.multiplayer, files, port.number);
      facts.add("service", "nothing answers on port " + chosen);
    } else {
      const TreeRelease release(*reply);
      acceptRunningService(*reply, platform::loopbackListenerOwner(port.number),
                           port.number, files);
      facts.add(
          "service",
          "this save's service runs on port " + chosen + " (pid " +
              (recorded_here ? pidText(record) : std::string("not recorded")) +
              ")");
    }
  } catch (const LaunchError& error) {
    facts.add("service", "refused: " + error.description);
  }
  if (record.valid() && !recorded_here) {
    facts.add("recorded service", "pid " + pidText(record) + " on port " +
                                      std::to_string(recordedPort(record)));
  }
  facts.add("service processes", serviceProcesses(files));
}

// A folder that the launch creates or writes in, as this user finds it:
// the path alone when it may be written, "(missing)", or "(not writable: "
// and the system's reason). A missing folder whose nearest existing folder
// above may not be written cannot be created either, and says so.
std::string writableFolder(const std::string& path, bool made_private) {
  const Verdict verdict = inspectFolder(path);
  if (verdict.absent()) {
    std::string above = paths::parent(path);
    try {
      while (above != paths::parent(above) && !fm::exists(above)) {
        above = paths::parent(above);
      }
      fm::checkFolderWritable(above);
    } catch (const LaunchError& error) {
      return path + " (missing; " + above +
             " is not writable: " + reasonOf(error) + ")";
    }
    return path + " (missing)";
  }
  if (!verdict.valid()) return placed(path, verdict);
  try {
    fm::checkFolderWritable(path);
    // The launch makes the folder private again on every run.
    if (made_private && !fm::mayChangePermissions(path)) {
      return path +
             " (not writable: owned by another user, and the launch makes it "
             "private)";
    }
  } catch (const LaunchError& error) {
    return path + " (not writable: " + reasonOf(error) + ")";
  }
  return path;
}

void folderFacts(const SaveTree& save, Facts& facts) {
  // The game writes its profile and settings in these too.
  facts.add("save root", writableFolder(save.root, false));
  facts.add("game folder", writableFolder(save.game_folder, false));
  facts.add("multiplayer folder", writableFolder(save.multiplayer, true));
  // New backups go there only while a one-time step is still to run.
  const std::string backups = backupFolder(save.multiplayer);
  if (!inspectPreMigrationBackup(save.multiplayer).valid() ||
      !inspectCleanup(save.multiplayer).valid()) {
    facts.add("backups folder", writableFolder(backups, false));
  } else {
    facts.add("backups folder", placed(backups, inspectFolder(backups)));
  }
}

void fileFacts(const SaveTree& save, Facts& facts) {
  const ServiceFiles files = serviceFiles(save);
  facts.add("access file", said(inspectAccessFile(files.access)));
  facts.add("seed manifest", said(inspectSeedManifest(files.seed)));
  facts.add("identity record",
            said(inspectIdentity(save.identity, save.primary_profile)));
  facts.add("primary profile",
            said(inspectPrimaryProfile(save.primary_profile)));

  const Verdict database = inspectDatabase(files.store);
  facts.add("database", said(database, "absent",
                             database.note.empty()
                                 ? "valid"
                                 : "valid backup (" + database.note + ")"));

  facts.add("pre-migration backup",
            doneText(inspectPreMigrationBackup(save.multiplayer)));
  std::string cleanup_text = doneText(inspectCleanup(save.multiplayer));
  if (inspectPendingCleanup(save.multiplayer).valid()) {
    cleanup_text += " (a record of an unfinished run is kept for the next one)";
  }
  facts.add("synthetic-account cleanup", cleanup_text);

  for (const char* log :
       {kLauncherLog, kServiceLog, kClientLog, kSecondClientLog}) {
    const std::string path = paths::join(save.multiplayer, log);
    const Verdict current = inspectLog(path);
    std::string size = said(current, "absent", current.note);
    const Verdict previous = inspectLog(path + ".1");
    // Where the log itself cannot be looked at, neither can the previous.
    if (current.state != Verdict::State::kUnreadable && !previous.absent()) {
      size += ", previous " + said(previous, "", previous.note);
    }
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
  } catch (const LaunchError& error) {
    facts.add("engine", "unknown: " + error.description);
  }
  SaveTree save;
  try {
    save = resolveSaveTree(ctx);
  } catch (const LaunchError& error) {
    facts.add("save root", "invalid: " + error.description);
    out.flush();
    return;
  }
  folderFacts(save, facts);
  serviceFacts(ctx, save, facts);
  fileFacts(save, facts);
  out.flush();
}

}  // namespace kestrune
