// The shapes of the save's small documents that more than one step demands.
#ifndef KESTRUNE_SAVE_SHAPES_H_
#define KESTRUNE_SAVE_SHAPES_H_

#include "base/json.h"

namespace kestrune {

// The seed manifest's shape, which both its own step and the cleanup demand:
// a non-empty object whose "version" is the integer 1 and whose "accounts"
// is an array of objects.
bool isValidSeedManifest(const Json& manifest);

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_SHAPES_H_
