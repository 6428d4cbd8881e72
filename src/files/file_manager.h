// The file layer: every open, create, copy, permission change and append of
// a save file, each through the file-system seam (files/file_system.h). One
// header per concern; this one brings them all.
#ifndef KESTRUNE_FILES_FILE_MANAGER_H_
#define KESTRUNE_FILES_FILE_MANAGER_H_

#include "base/error.h"
#include "base/paths.h"
#include "files/atomic_file.h"
#include "files/copy.h"
#include "files/file_system.h"
#include "files/folders.h"
#include "files/lock.h"
#include "files/logs.h"
#include "files/look.h"
#include "files/open_file.h"
#include "files/reading.h"

#endif  // KESTRUNE_FILES_FILE_MANAGER_H_
