#include "launcher/launch.h"

#include <unistd.h>

#include <cstdio>

#include "launcher/clients.h"
#include "launcher/engine.h"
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
#include "files/file_manager.h"

namespace kestrune {

using platform::stopIfInterrupted;

void runLaunchSequence(const Context& ctx, std::FILE* out,
                       const LaunchBounds& bounds) {
  const EngineLocation engine =
      locateEngine(ctx, platform::packageFolders(ctx.program));

  const SaveTree save = resolveSaveTree(ctx);
  createSaveTree(save);

  // Held until the end of this function, on every way out. A wait for it
  // is told to a player at a terminal; an alert would be one more window
  // for a wait that is likely over in a moment.
  LauncherLock lock = LauncherLock::acquire(
      save.multiplayer,
      [](const std::string& line) {
        if (::isatty(STDERR_FILENO) == 0) return;
        writeText(stderr, "Kestrune Beta: " + line + '\n');
      },
      bounds.lock_patience);
  // Under the lock no writer of this save is at work: an auxiliary file
  // still there was left by a launcher that was killed.
  fm::removeStaleAuxiliaryFiles(save.multiplayer,
                                backupFolder(save.multiplayer));

  const Port port = choosePort(ctx);
  const ServiceFiles files = serviceFiles(save);

  // A signal ends the launch between two steps, never inside one, so that
  // every file a step writes is whole.
  if (const auto reply = health(port.number, bounds.probe_wait); !reply) {
    // Nothing answers: prepare the save and start our own service, unless
    // this save's service runs all the same, on another port or too busy to
    // answer.
    refuseSecondService(save.multiplayer, files, port.number);
    stopIfInterrupted();
    backupBeforeLocalProfiles(save.multiplayer, save.primary_profile);
    stopIfInterrupted();
    // A database the cleanup has just written is not read again.
    const bool database_written =
        backupAndClean(save.multiplayer, save.primary_profile);
    stopIfInterrupted();
    ensureLocalAccess(files.access);
    prepareSeedManifest(
        files.store, files.seed, save.primary_profile, save.identity,
        database_written ? DatabaseCheck::kDone : DatabaseCheck::kNeeded);
    stopIfInterrupted();
    // Stops the service again when a signal comes before it is recorded.
    startService(ServiceOptions{.env = ctx.env,
                                .engine = engine,
                                .save = save,
                                .files = files,
                                .port = port.number,
                                .deadline = bounds.readiness_deadline,
                                .pause = bounds.probe_pause,
                                .probe_wait = bounds.probe_wait});
  } else {
    acceptRunningService(*reply, platform::loopbackListenerOwner(port.number),
                         port.number, files);
    ensureLocalAccess(files.access);
    // Found again after a launcher that was stopped before it wrote it.
    recordReusedService(save.multiplayer, files, port.number);
  }
  stopIfInterrupted();

  // A ready line that cannot be written does not stop the launch.
  writeText(out, readyLine(port, save) + '\n');

  launchClients(ctx, engine, save, files, port);
  lock.release();
}

}  // namespace kestrune
