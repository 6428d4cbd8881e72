#include "launcher/launch.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "files/file_manager.h"
#include "launcher/clients.h"
#include "launcher/engine.h"
#include "launcher/launch_log.h"
#include "launcher/output.h"
#include "launcher/port.h"
#include "launcher/report.h"
#include "launcher/save_tree.h"
#include "migration/backup_folder.h"
#include "migration/cleanup.h"
#include "migration/pre_migration_backup.h"
#include "platform/platform.h"
#include "platform/process_state.h"
#include "profiles/access_file.h"
#include "profiles/seed_manifest.h"
#include "service/existing_service.h"
#include "service/health.h"
#include "service/service_start.h"

namespace kestrune {

using platform::stopIfInterrupted;

namespace {

// At most this many of the ids a cleanup removed are named in its line; its
// marker lists them all.
constexpr std::size_t kLoggedIds = 50;

std::string migrationFacts(const MigrationOutcome& outcome) {
  switch (outcome.done) {
    case MigrationOutcome::Done::kBefore:
      return "done by an earlier launch";
    case MigrationOutcome::Done::kNothingToKeep:
      return "nothing to back up";
    case MigrationOutcome::Done::kNow:
      break;
  }
  return "backup " + outcome.backup;
}

std::string cleanupFacts(const MigrationOutcome& outcome) {
  std::string facts = migrationFacts(outcome);
  if (outcome.done != MigrationOutcome::Done::kNow) return facts;
  const std::size_t count = outcome.removed.size();
  facts += "; removed " + std::to_string(count) +
           (count == 1 ? " synthetic account" : " synthetic accounts");
  for (std::size_t i = 0; i < count && i < kLoggedIds; ++i) {
    facts += (i == 0 ? ": " : ", ") + outcome.removed[i];
  }
  if (count > kLoggedIds) {
    facts += " and " + std::to_string(count - kLoggedIds) +
             " more (listed in " + kSyntheticCleanupMarker + ")";
  }
  return facts;
}

const char* seedFacts(SeedOutcome outcome) {
  switch (outcome) {
    case SeedOutcome::kDatabaseWritten:
      return "the cleanup wrote the database";
    case SeedOutcome::kDatabaseUsable:
      return "the database is usable";
    case SeedOutcome::kManifestValid:
      return "the manifest is valid";
    case SeedOutcome::kEmpty:
      return "no primary profile: an empty manifest was written";
    case SeedOutcome::kImported:
      return "the primary profile was imported";
  }
  return "";
}

std::string pidList(const std::vector<pid_t>& pids) {
  if (pids.empty()) return "none started";
  std::string text = pids.size() == 1 ? "pid" : "pids";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(pids[i]);
  }
  return text;
}

// The launch from the port on, under the launcher lock.
void launchUnderLock(const Context& ctx, std::FILE* out, LaunchLog& log,
                     const EngineLocation& engine, const SaveTree& save,
                     const LaunchBounds& bounds) {
  Port port;
  {
    LaunchLog::Step step(log, "port");
    port = choosePort(ctx);
    step.done(std::to_string(port.number));
  }
  const ServiceFiles files = serviceFiles(save);

  // A signal ends the launch between two steps, never inside one, so that
  // every file a step writes is whole.
  std::optional<Json> reply;
  {
    LaunchLog::Step step(log, "probe");
    reply = health(port.number, bounds.probe_wait);
    if (!reply) {
      // Nothing answers: prepare the save and start our own service,
      // unless this save's service runs all the same, on another port or
      // too busy to answer.
      refuseSecondService(save.multiplayer, files, port.number);
      step.done("nothing answers on port " + std::to_string(port.number));
    } else {
      acceptRunningService(*reply, platform::loopbackListenerOwner(port.number),
                           port.number, files);
      step.done("this save's service answers on port " +
                std::to_string(port.number));
    }
  }
  if (!reply) {
    stopIfInterrupted();
    {
      LaunchLog::Step step(log, "pre-migration backup");
      step.done(migrationFacts(
          backupBeforeLocalProfiles(save.multiplayer, save.primary_profile)));
    }
    stopIfInterrupted();
    // A database the cleanup has just written is not read again.
    bool database_written = false;
    {
      LaunchLog::Step step(log, "synthetic-account cleanup");
      const MigrationOutcome cleanup =
          backupAndClean(save.multiplayer, save.primary_profile);
      database_written = cleanup.database_written;
      step.done(cleanupFacts(cleanup));
    }
    stopIfInterrupted();
    {
      LaunchLog::Step step(log, "access file");
      step.done(ensureLocalAccess(files.access) ? "created" : "valid");
    }
    {
      LaunchLog::Step step(log, "seed manifest");
      step.done(seedFacts(prepareSeedManifest(
          files.store, files.seed, save.primary_profile, save.identity,
          database_written ? DatabaseCheck::kDone : DatabaseCheck::kNeeded)));
    }
    stopIfInterrupted();
    {
      LaunchLog::Step step(log, "service");
      // Stops the service again when a signal comes before it is recorded.
      const pid_t pid = startService(
          ServiceOptions{.env = ctx.env,
                         .engine = engine,
                         .save = save,
                         .files = files,
                         .port = port.number,
                         .deadline = bounds.readiness_deadline,
                         .pause = bounds.probe_pause,
                         .probe_wait = bounds.probe_wait});
      step.done("started, pid " + std::to_string(pid) + ", port " +
                std::to_string(port.number));
    }
  } else {
    {
      LaunchLog::Step step(log, "access file");
      step.done(ensureLocalAccess(files.access) ? "created" : "valid");
    }
    {
      LaunchLog::Step step(log, "service");
      // Found again after a launcher that was stopped before it wrote it.
      const auto pid =
          recordReusedService(save.multiplayer, files, port.number);
      step.done("reused, pid " + (pid ? std::to_string(*pid) : "unknown") +
                ", port " + std::to_string(port.number));
    }
  }
  stopIfInterrupted();

  // A ready line that cannot be written does not stop the launch.
  const std::string ready = readyLine(port, save);
  writeText(out, ready + '\n');
  log.printed(ready);

  LaunchLog::Step step(log, "clients");
  step.done(pidList(launchClients(ctx, engine, save, files, port)));
}

}  // namespace

void runLaunchSequence(const Context& ctx, std::FILE* out,
                       const LaunchBounds& bounds) {
  // Its lines are kept from the start, and written once the lock is held:
  // before that there is no folder of the save to write them in that no
  // other launcher may be writing too.
  LaunchLog log(ctx);
  EngineLocation engine;
  {
    LaunchLog::Step step(log, "engine");
    engine = locateEngine(ctx, platform::packageFolders(ctx.program));
    step.done(engine.executable);
  }

  SaveTree save;
  {
    LaunchLog::Step step(log, "save folders");
    save = resolveSaveTree(ctx);
    createSaveTree(save);
    step.done(save.multiplayer);
  }

  // Held until the end of this function, on every way out. A wait for it
  // is told to a player at a terminal; an alert would be one more window
  // for a wait that is likely over in a moment.
  std::string waited;
  LaunchLog::Step lock_step(log, "lock");
  LauncherLock lock = LauncherLock::acquire(
      save.multiplayer, [&waited](const std::string& line) {
        waited = line;
        if (::isatty(STDERR_FILENO) == 0) return;
        writeText(stderr, "Kestrune Beta: " + line + '\n');
      },
      bounds.lock_patience);
  lock_step.done(waited.empty() ? std::string() : "waited: " + waited);
  const std::string log_path = paths::join(save.multiplayer, kLauncherLog);
  try {
    // Under the lock no writer of this save is at work: an auxiliary file
    // still there was left by a launcher that was killed.
    {
      LaunchLog::Step step(log, "stale files");
      fm::removeStaleAuxiliaryFiles(save.multiplayer,
                                    backupFolder(save.multiplayer));
      step.done();
    }
    launchUnderLock(ctx, out, log, engine, save, bounds);
  } catch (...) {
    log.failed(std::current_exception());
    log.writeTo(log_path);
    throw;
  }
  log.writeTo(log_path);
  lock.release();
}

}  // namespace kestrune
