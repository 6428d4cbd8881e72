#include "profiles/access_file.h"

#include "launcher/error.h"
#include "launcher/file_manager.h"
#include "launcher/json_document.h"
#include "launcher/unicode.h"
#include "profiles/token.h"

namespace kestrune {

namespace {

// Tokens are counted in user-perceived characters, not bytes.
constexpr std::size_t kMinTokenLength = 32;

bool isSound(const Json& access) {
  if (access.empty()) return false;
  if (!hasInteger(access, "version", 1)) return false;
  const auto token = access.find("token");
  return token != access.end() && token->is_string() &&
         graphemeCount(token->get_ref<const std::string&>()) >= kMinTokenLength;
}

}  // namespace

void ensureLocalAccess(const std::string& path) {
  if (!fm::exists(path)) {
    Json access = Json::object();
    access["version"] = 1;
    access["token"] = randomToken();
    document::write(path, access);  // already 0600
    return;
  }
  if (!isSound(document::read(path))) fail(kInvalidAccess);
  fm::setPermissions(path, 0600);
}

}  // namespace kestrune
