#include "launcher/launch.h"

#include "launcher/clients.h"
#include "launcher/engine.h"
#include "launcher/port.h"
#include "launcher/save_tree.h"
#include "migration/backup_folder.h"
#include "migration/cleanup.h"
#include "migration/pre_migration_backup.h"
#include "platform/platform.h"
#include "profiles/access_file.h"
#include "profiles/seed_manifest.h"
#include "service/existing_service.h"
#include "service/health.h"
#include "service/service_start.h"
#include "store/file_manager.h"

namespace kestrune {

void runLaunchSequence(const Context& ctx, std::ostream& out) {
  const EngineLocation engine =
      locateEngine(ctx, platform::packageFolders(ctx.program));

  const SaveTree save = resolveSaveTree(ctx);
  createSaveTree(save);

  // Held until the end of this function, on every way out.
  LauncherLock lock = LauncherLock::acquire(save.multiplayer);
  // Under the lock no writer of this save is at work: an auxiliary file
  // still there was left by a launcher that was killed.
  fm::removeStaleAuxiliaryFiles(save.multiplayer,
                                backupFolder(save.multiplayer));

  const Port port = choosePort(ctx);
  const ServiceFiles files = serviceFiles(save);

  if (const auto reply = health(port.number); !reply) {
    // Nothing answers: prepare the save and start our own service.
    backupBeforeLocalProfiles(save.multiplayer, save.primary_profile);
    backupAndClean(save.multiplayer, save.primary_profile);
    ensureLocalAccess(files.access);
    prepareSeedManifest(files.store, files.seed, save.primary_profile,
                        save.identity);
    startService(ServiceOptions{ctx.env, engine, save, files, port.number});
  } else {
    acceptRunningService(*reply, port.number, files);
    ensureLocalAccess(files.access);
  }

  out << "Kestrune Beta local profiles ready: " << port.server_url
      << ". Saves: " << save.game_folder << "\n"
      << std::flush;

  launchClients(ctx, engine, save, files, port);
  lock.release();
}

}  // namespace kestrune
