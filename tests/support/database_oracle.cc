/*
 * Both readings try the database first and turn to its ".bak" only when the first is unusable;
 * readDatabase hands back the tree, checkDatabase only passes or fails.
 */
#include "support/database_oracle.h"

#include <optional>

#include "base/error.h"
#include "files/json_document.h"
#include "save/database.h"
#include "save/database_check.h"

namespace kestrune::testing {

namespace {

std::optional<Json> readUsable(const std::string& path) {
  Json database;
  try {
    database = document::read(path);
  } catch (const LaunchError& error) {
    // An empty result sends readDatabase to the next copy; other failures leave at once, so a
    // backup cannot mask them.
    if (allowsFallback(error)) return std::nullopt;
    throw;
  }
  if (!isValidDatabase(database)) {
    releaseTree(database);
    return std::nullopt;
  }
  return database;
}

}  // namespace

Json readDatabase(const std::string& path) {
  if (auto database = readUsable(path)) return std::move(*database);
  if (auto backup = readUsable(path + ".bak")) return std::move(*backup);
  fail(kInvalidDatabase);
}

void checkDatabase(const std::string& path) {
  if (isValidDatabaseFile(path)) return;
  if (isValidDatabaseFile(path + ".bak")) return;
  fail(kInvalidDatabase);
}

}  // namespace kestrune::testing
