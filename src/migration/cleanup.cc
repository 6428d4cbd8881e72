#include "migration/cleanup.h"

#include <cerrno>
#include <exception>
#include <new>
#include <optional>

#include "base/error.h"
#include "files/file_manager.h"
#include "migration/backup_folder.h"
#include "migration/cleanup_plan.h"
#include "migration/settlement.h"
#include "save/database.h"
#include "save/shapes.h"

namespace kestrune {

namespace {

// Drops the seed manifest's test accounts and writes it back, even when none
// was dropped.
void cleanSeedManifest(const std::string& path) {
  Json seed = document::read(path);
  if (!isValidSeedManifest(seed)) fail(kInvalidSeedForCleanup);
  std::erase_if(seed["accounts"].get_ref<Json::array_t&>(),
                [](const Json& account) { return isTrue(account, "is_test"); });
  document::write(path, seed);
}

// What a run records just before it rewrites the database.
struct CleanupRecord {
  std::string backup;                // the run's backup folder
  std::vector<std::string> removed;  // the synthetic ids it removes
};

void writePendingRecord(const std::string& path, const CleanupRecord& record) {
  document::write(path, Json{{"version", 1},
                             {"backup", record.backup},
                             {"removed_synthetic_ids", record.removed}});
}

// The record an earlier run left, or nothing. A record that does not parse
// or has another shape is no record: the marker it would have fed is only
// ever read by people, and this run's own findings are then the best left.
// Anything else in its place ends the launch (document::readSignpost).
std::optional<CleanupRecord> readPendingRecord(const std::string& path) {
  const std::optional<Json> found = document::readSignpost(path);
  if (!found) return std::nullopt;
  const Json& record = *found;
  const auto backup = record.find("backup");
  const auto removed = record.find("removed_synthetic_ids");
  if (!hasInteger(record, "version", 1) || backup == record.end() ||
      !backup->is_string() || removed == record.end() ||
      !isStringArray(*removed)) {
    return std::nullopt;
  }
  return CleanupRecord{backup->get<std::string>(),
                       removed->get<std::vector<std::string>>()};
}

// One copy of the database parsed and judged for the cleanup. Without the
// memory to read or parse it, the launch ends naming it.
CleanupPlan parsedCopy(const std::string& path) {
  // What was read and parsed is gone before the sentence is made.
  return namingOutOfMemory("Could not read " + path, [&] {
    const fm::Descriptor file = fm::openForReading(path);
    return CleanupPlan(fm::readPadded(file, path, kCleanupPadding));
  });
}

// The database at `path`, or failing that its backup, planned over the
// parsed text, or, where neither parse takes text that the document reader
// takes, over the reader's tree. Nothing when neither copy is there.
std::optional<CleanupPlan> readCleanupDatabase(const std::string& path) {
  std::optional<CleanupPlan> chosen;
  const auto usable = [&chosen](const std::string& copy) {
    // The copy judged before is dropped first, so that two are never held.
    chosen.reset();
    chosen.emplace(parsedCopy(copy));
    if (chosen->usability() == CleanupPlan::Usability::kRefused) {
      chosen.reset();
      chosen.emplace(document::read(copy));
    }
    return chosen->usability() == CleanupPlan::Usability::kUsable;
  };
  switch (chooseDatabase(path, usable)) {
    case DatabaseChoice::kDatabaseItself:
    case DatabaseChoice::kBackup:
      return chosen;
    case DatabaseChoice::kAbsent:
      return std::nullopt;
    case DatabaseChoice::kUnusable:
      break;
  }
  fail(kInvalidDatabase);
}

}  // namespace

Verdict inspectCleanup(const std::string& folder) {
  return inspectMarker(paths::join(folder, kSyntheticCleanupMarker),
                       "completed_at");
}

Verdict inspectPendingCleanup(const std::string& folder) {
  return inspectPresence(paths::join(folder, kPendingCleanupRecord));
}

MigrationOutcome backupAndClean(const std::string& folder,
                                const std::string& profile) {
  const std::string marker = paths::join(folder, kSyntheticCleanupMarker);
  const std::string pending = paths::join(folder, kPendingCleanupRecord);
  if (const Verdict done = inspectCleanup(folder); !done.absent()) {
    done.orFail();
    // Left by a run stopped after its marker was written.
    if (fm::exists(pending)) fm::removeFile(pending);
    return {};
  }

  const std::string stamp = backupStamp();
  const std::string backup = createBackupFolder(folder, "", stamp);
  std::vector<BackupSource> sources;
  addSources(sources, folder, kMultiplayerBackupFiles);
  addSources(sources, paths::parent(profile), kGameBackupFiles);
  PendingBackup copies = PendingBackup::start(sources, backup);

  // The database is read and the cleanup planned, which writes nothing,
  // while the copies reach the disk. The backup is whole before anything
  // else is written, and before a failure of the plan is told.
  CleanupRecord record{backup, {}};
  std::optional<CleanupRecord> earlier;
  std::optional<CleanupPlan> database;
  const std::string store = paths::join(folder, kDatabase);
  std::exception_ptr failure;
  try {
    // The marker names the run that removed the accounts: this one, or an
    // earlier one that was stopped, or failed, after rewriting the
    // database. The record stays until the marker is written, so it
    // survives both.
    earlier = readPendingRecord(pending);
    database = readCleanupDatabase(store);
    if (database) record.removed = database->plan(settlementTime());
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure to finish the backup comes first, as it did when the copies
  // were made whole before the database was read.
  copies.finish();
  if (failure) std::rethrow_exception(failure);

  if (database) {
    // With nothing left to remove, an earlier record stands: that run's
    // rewrite is the one that removed its accounts.
    if (!earlier || !record.removed.empty()) {
      writePendingRecord(pending, record);
      earlier.reset();
    }
    if (!database->withinDepthLimit()) document::failTooDeep(store);
    document::writeStreamed(
        store, [&database](JsonWriter& out) { database->write(out); });
  }

  const std::string seed = paths::join(folder, kSeedManifest);
  if (fm::exists(seed)) cleanSeedManifest(seed);

  const CleanupRecord& done = earlier ? *earlier : record;
  document::write(marker, Json{{"version", 2},
                               {"backup", done.backup},
                               {"removed_synthetic_ids", done.removed},
                               {"completed_at", stamp}});
  fm::removeFile(pending);
  MigrationOutcome outcome;
  outcome.done = MigrationOutcome::Done::kNow;
  outcome.backup = backup;
  outcome.removed = std::move(record.removed);
  outcome.database_written = database.has_value();
  return outcome;
}

}  // namespace kestrune
