#include "save/database.h"

#include <optional>

#include "base/error.h"
#include "files/file_manager.h"

namespace kestrune {

namespace {

std::optional<Json> readUsable(const std::string& path) {
  Json database;
  try {
    database = document::read(path);
  } catch (const LaunchError& error) {
    // Only a missing or damaged copy gives way to the other one; anything
    // else in its place, or a read the system refused, ends the launch.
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

bool isValidDatabase(const Json& database) {
  if (!database.is_object() || !hasInteger(database, "version", 1)) {
    return false;
  }
  const auto accounts = database.find("accounts");
  return accounts != database.end() && accounts->is_object() &&
         allObjects(*accounts);
}

Json readDatabase(const std::string& path) {
  if (auto database = readUsable(path)) return std::move(*database);
  if (auto backup = readUsable(path + ".bak")) return std::move(*backup);
  fail(kInvalidDatabase);
}

}  // namespace kestrune
