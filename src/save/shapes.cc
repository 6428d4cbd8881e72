/*
 * Tests a parsed seed manifest in steps, looking up members only once it is a non-empty object.
 */
#include "save/shapes.h"

namespace kestrune {

bool isValidSeedManifest(const Json& manifest) {
  if (!manifest.is_object() || manifest.empty()) return false;
  if (!hasInteger(manifest, "version", 1)) return false;
  const auto accounts = manifest.find("accounts");
  return accounts != manifest.end() && isArrayOfObjects(*accounts);
}

}  // namespace kestrune
