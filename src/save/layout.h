// Where the save's files lie: the folders of the save tree and the names of
// the files in them. Plain data, so that every layer above can take them
// without knowing how the tree was found.
#ifndef KESTRUNE_SAVE_LAYOUT_H_
#define KESTRUNE_SAVE_LAYOUT_H_

#include <string>

#include "base/paths.h"

namespace kestrune {

// The game folder in the save root, and the multiplayer folder in it.
inline constexpr const char* kGameFolder = "kestrune";
inline constexpr const char* kMultiplayerFolder = "multiplayer";

// In the game folder.
inline constexpr const char* kPrimaryProfile = "profile.json";
inline constexpr const char* kSettings = "settings.json";
inline constexpr const char* kSecondSettings = "second-settings.json";
// The backups the game keeps beside them.
inline constexpr const char* kPrimaryProfileBackup = "profile.json.bak";
inline constexpr const char* kSettingsBackup = "settings.json.bak";

// In the multiplayer folder.
inline constexpr const char* kLauncherLock = "launcher.lock";
inline constexpr const char* kAccessFile = "local-access.json";
inline constexpr const char* kSeedManifest = "seed.json";
inline constexpr const char* kIdentityRecord = "identity-v1.json";
inline constexpr const char* kDatabase = "service.json";
inline constexpr const char* kDatabaseBackup = "service.json.bak";
// The clients' sessions and the second client's profile, kept by the game.
inline constexpr const char* kPrimarySession = "primary-session.json";
inline constexpr const char* kSecondSession = "second-session.json";
inline constexpr const char* kSecondProfile = "second-profile.json";
inline constexpr const char* kSecondProfileBackup = "second-profile.json.bak";
// The record of the service a launch started.
inline constexpr const char* kServiceRecord = "service-process.json";
// The pre-migration backup's marker; the step is done once it exists.
inline constexpr const char* kLocalProfilesMarker =
    "local-profiles-v1-migration.json";
// The synthetic-account cleanup's marker; the cleanup is done once it exists.
inline constexpr const char* kSyntheticCleanupMarker = "beta-v2-migration.json";
// The cleanup's record of the backup and the ids it is about to remove,
// written just before the database is rewritten and removed once the marker
// is written. A run that finds it left by one that was stopped or failed
// completes that run's marker.
inline constexpr const char* kPendingCleanupRecord =
    "beta-v2-migration-pending.json";
inline constexpr const char* kServiceLog = "service.log";
inline constexpr const char* kClientLog = "client.log";
inline constexpr const char* kSecondClientLog = "second-client.log";
// The launcher's own log: what each launch did, step by step.
inline constexpr const char* kLauncherLog = "launcher.log";

// A file's backup ("profile.json.bak", "service.json.bak") lies beside it.
inline std::string backupOf(const std::string& path) { return path + ".bak"; }

struct SaveTree {
  std::string root;             // the engine's user-data folder for the game
  std::string game_folder;      // root/kestrune
  std::string primary_profile;  // game_folder/profile.json
  std::string multiplayer;      // game_folder/multiplayer
  std::string identity;         // multiplayer/identity-v1.json
};

// The files of the multiplayer folder that the service is started with.
struct ServiceFiles {
  std::string store;   // service.json, the multiplayer database
  std::string seed;    // seed.json
  std::string access;  // local-access.json
};

inline ServiceFiles serviceFiles(const SaveTree& save) {
  return {paths::join(save.multiplayer, kDatabase),
          paths::join(save.multiplayer, kSeedManifest),
          paths::join(save.multiplayer, kAccessFile)};
}

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_LAYOUT_H_
