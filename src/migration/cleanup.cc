#include "migration/cleanup.h"

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "migration/backup_folder.h"
#include "migration/cleanup_plan.h"
#include "migration/id_prefixes.h"
#include "migration/settlement.h"
#include "save/database.h"
#include "save/shapes.h"
#include "files/file_manager.h"

namespace kestrune {

namespace {

// A record's account reference; a missing or non-string one reads as "".
std::string_view idField(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A collection of the database that the settlement works on: "matches" when
// it is an object, "ledger" when it is an array, whatever their elements. The
// settlement passes over elements that are not objects, so one malformed
// element neither hides a match's settlement evidence nor leaves its stakes
// reserved. A collection of the expected kind is moved out and back, never
// copied; an absent one starts empty; one of another kind is settled as
// empty and stays in the database as it was read, so that its value is not
// lost.
class Section {
 public:
  Section(Json& database, const char* key, Json empty)
      : database_(database), key_(key) {
    const auto it = database.find(key);
    if (it != database.end() && it->type() == empty.type()) {
      value_ = std::move(*it);
    } else {
      keep_original_ = it != database.end();
      value_ = std::move(empty);
    }
  }

  Json& value() { return value_; }

  void storeBack() {
    if (!keep_original_) database_[key_] = std::move(value_);
  }

 private:
  Json& database_;
  const char* key_;
  Json value_;
  bool keep_original_ = false;
};

void removeIdsFromList(Json& account, const char* key, const IdSet& ids) {
  const auto list = account.find(key);
  if (list == account.end() || !isStringArray(*list)) return;
  std::erase_if(list->get_ref<Json::array_t&>(), [&](const Json& id) {
    return ids.contains(id.get_ref<const std::string&>());
  });
}

void cleanAccounts(Json& accounts, const std::vector<std::string>& removed,
                   const IdSet& ids) {
  for (const std::string& id : removed) accounts.erase(id);
  for (Json& account : accounts) {
    account.erase("active_test_racer_id");
    removeIdsFromList(account, "blocked", ids);
    removeIdsFromList(account, "muted", ids);
  }
}

void cleanMessages(Json& database, const IdSet& ids) {
  const auto messages = database.find("messages");
  if (messages == database.end() || !messages->is_object()) return;
  for (const Json& thread : *messages) {
    if (!isArrayOfObjects(thread)) return;
  }
  for (Json& thread : *messages) {
    std::erase_if(thread.get_ref<Json::array_t&>(), [&](const Json& message) {
      return ids.contains(idField(message, "sender_id"));
    });
  }
}

void cleanInvitations(Json& database, const IdSet& ids) {
  const auto invitations = database.find("invitations");
  if (invitations == database.end() || !isObjectOfObjects(*invitations)) {
    return;
  }
  std::erase_if(invitations->get_ref<Json::object_t&>(), [&](const auto& it) {
    return ids.contains(idField(it.second, "sender_id")) ||
           ids.contains(idField(it.second, "recipient_id"));
  });
}

// An operation belongs to an account when its key begins with the account's
// id and ":".
void cleanOperations(Json& database, const IdPrefixes& owners) {
  const auto operations = database.find("operations");
  if (operations == database.end() || !isObjectOfObjects(*operations)) return;
  std::erase_if(operations->get_ref<Json::object_t&>(),
                [&](const auto& it) { return owners.ownsKey(it.first); });
}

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
  std::string backup;                // the run's backup directory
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

// The database as the cleanup reads it: planned over the parsed text, or,
// where the parser refuses text that the document reader takes, as a tree.
struct CleanupDatabase {
  std::optional<CleanupPlan> plan;
  std::optional<Json> tree;
};

// As readDatabase judges one copy: a missing or damaged copy is nothing,
// and gives way to the other; any other failure ends the launch.
// Without the memory to read or parse the copy, the launch ends naming it.
CleanupPlan parsedCopy(const std::string& path) {
  // What was read and parsed is gone before the sentence is made.
  return namingOutOfMemory("Could not read " + path, [&] {
    const fm::Descriptor file = fm::openForReading(path);
    return CleanupPlan(fm::readPadded(file, path, kCleanupPadding));
  });
}

std::optional<CleanupDatabase> readUsable(const std::string& path) {
  std::optional<CleanupPlan> parsed;
  try {
    parsed.emplace(parsedCopy(path));
  } catch (const LaunchError& error) {
    if (allowsFallback(error)) return std::nullopt;
    throw;
  }
  CleanupPlan plan = std::move(*parsed);
  switch (plan.verdict()) {
    case CleanupPlan::Verdict::kUsable:
      return CleanupDatabase{std::move(plan), std::nullopt};
    case CleanupPlan::Verdict::kUnusable:
      return std::nullopt;
    case CleanupPlan::Verdict::kRefused:
      break;
  }
  std::optional<Json> tree = document::readSignpost(path);
  if (!tree) return std::nullopt;
  if (!isValidDatabase(*tree)) {
    releaseTree(*tree);
    return std::nullopt;
  }
  return CleanupDatabase{std::nullopt, std::move(tree)};
}

// The database at `path`, or failing that its backup, as readDatabase
// reads them.
CleanupDatabase readCleanupDatabase(const std::string& path) {
  if (auto database = readUsable(path)) return std::move(*database);
  if (auto backup = readUsable(path + ".bak")) return std::move(*backup);
  fail(kInvalidDatabase);
}

}  // namespace

std::vector<std::string> removeSyntheticAccounts(Json& database) {
  return removeSyntheticAccounts(database, settlementTime());
}

std::vector<std::string> removeSyntheticAccounts(Json& database, double now) {
  Json& accounts = database["accounts"];
  std::vector<std::string> removed;
  IdSet ids;
  for (auto it = accounts.begin(); it != accounts.end(); ++it) {
    if (!it->empty() && isTrue(*it, "is_test")) {
      removed.push_back(it.key());
      ids.insert(it.key());
    }
  }

  Section matches(database, "matches", Json::object());
  Section ledger(database, "ledger", Json::array());
  settleSyntheticMatches(matches.value(), ledger.value(), accounts, ids, now);
  matches.storeBack();
  ledger.storeBack();

  cleanAccounts(accounts, removed, ids);
  cleanMessages(database, ids);
  cleanInvitations(database, ids);
  cleanOperations(database, IdPrefixes(removed));
  return removed;
}

Verdict inspectCleanup(const std::string& directory) {
  return inspectMarker(paths::join(directory, kSyntheticCleanupMarker),
                       "completed_at");
}

Verdict inspectPendingCleanup(const std::string& directory) {
  return inspectPresence(paths::join(directory, kPendingCleanupRecord));
}

bool backupAndClean(const std::string& directory, const std::string& profile) {
  const std::string marker = paths::join(directory, kSyntheticCleanupMarker);
  const std::string pending = paths::join(directory, kPendingCleanupRecord);
  if (const Verdict done = inspectCleanup(directory); !done.absent()) {
    done.orFail();
    // Left by a run stopped after its marker was written.
    if (fm::exists(pending)) fm::removeFile(pending);
    return false;
  }

  const std::string stamp = backupStamp();
  const std::string backup = createBackupDirectory(directory, "", stamp);
  std::vector<BackupSource> sources;
  addSources(sources, directory, kMultiplayerBackupFiles);
  addSources(sources, paths::parent(profile), kGameBackupFiles);
  PendingBackup copies = PendingBackup::start(sources, backup);

  // The database is read and the cleanup planned, which writes nothing,
  // while the copies reach the disk. The backup is whole before anything
  // else is written, and before a failure of the plan is told.
  CleanupRecord record{backup, {}};
  std::optional<CleanupRecord> earlier;
  std::optional<CleanupDatabase> database;
  std::optional<TreeRelease> release;  // a tree is freed without allocating
  const std::string store = paths::join(directory, "service.json");
  std::exception_ptr failure;
  try {
    // The marker names the run that removed the accounts: this one, or an
    // earlier one that was stopped, or failed, after rewriting the
    // database. The record stays until the marker is written, so it
    // survives both.
    earlier = readPendingRecord(pending);
    if (fm::exists(store) || fm::exists(store + ".bak")) {
      database.emplace(readCleanupDatabase(store));
      if (database->tree) release.emplace(*database->tree);
      const double now = settlementTime();
      record.removed = database->plan
                           ? database->plan->plan(now)
                           : removeSyntheticAccounts(*database->tree, now);
    }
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
    if (database->plan) {
      if (!database->plan->withinDepthLimit()) document::failTooDeep(store);
      document::writeStreamed(
          store, [&database](JsonWriter& out) { database->plan->write(out); });
    } else {
      document::write(store, *database->tree);
    }
  }

  const std::string seed = paths::join(directory, "seed.json");
  if (fm::exists(seed)) cleanSeedManifest(seed);

  const CleanupRecord& done = earlier ? *earlier : record;
  document::write(marker, Json{{"version", 2},
                               {"backup", done.backup},
                               {"removed_synthetic_ids", done.removed},
                               {"completed_at", stamp}});
  fm::removeFile(pending);
  return database.has_value();
}

}  // namespace kestrune
