#include "profiles/access_file.h"

#include "base/error.h"
#include "base/unicode.h"
#include "profiles/token.h"
#include "files/file_manager.h"
#include "files/json_document.h"

namespace kestrune {

namespace {

// Tokens are counted in user-perceived characters, not bytes.
constexpr std::size_t kMinTokenLength = 32;

}  // namespace

bool isValidAccessFile(const Json& access) {
  if (access.empty()) return false;
  if (!hasInteger(access, "version", 1)) return false;
  const auto token = access.find("token");
  return token != access.end() && token->is_string() &&
         graphemeCount(token->get_ref<const std::string&>()) >= kMinTokenLength;
}

Verdict inspectAccessFile(const std::string& path, fm::Descriptor* opened) {
  try {
    if (!fm::exists(path)) return absentVerdict();
    fm::Descriptor file = fm::openForChanging(path);
    Verdict verdict =
        inspectDocument(path, file, isValidAccessFile, kInvalidAccess);
    if (opened != nullptr) *opened = std::move(file);
    return verdict;
  } catch (const LaunchError& error) {
    return verdictOf(error);
  }
}

bool ensureLocalAccess(const std::string& path) {
  // One open, never through a link, so the permission reset lands on the
  // very file that was validated and on nothing outside the save.
  fm::Descriptor file;
  const Verdict found = inspectAccessFile(path, &file);
  if (found.absent()) {
    Json access = Json::object();
    access["version"] = 1;
    access["token"] = randomToken();
    document::write(path, access);  // already 0600
    return true;
  }
  found.orFail();
  fm::setPermissions(file, path, 0600);
  return false;
}

}  // namespace kestrune
