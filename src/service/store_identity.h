// Which store a path names. One save may be reached by two paths (a link to
// a save moved to another disk, a folder bound elsewhere): the checks that
// keep one service to a save's database compare the folder itself, not the
// text of the path.
#ifndef KESTRUNE_SERVICE_STORE_IDENTITY_H_
#define KESTRUNE_SERVICE_STORE_IDENTITY_H_

#include <optional>
#include <string>

#include "files/file_manager.h"
#include "platform/process_table.h"

namespace kestrune {

class ThisStore {
 public:
  // Looks at the store's folder once; the store itself may not exist yet.
  explicit ThisStore(std::string store);

  const std::string& path() const { return store_; }

  // `other` is this store's path as text (equal as Unicode strings), which is
  // what a reply must say for the service to be reused.
  bool sameText(const std::string& other) const;

  // `other` names this store: the same text, or an absolute path to a file
  // of the same name in the same folder (device and inode), reached another
  // way.
  bool is(const std::string& other) const;

  // The test the process table takes.
  platform::StoreTest test() const {
    return [this](const std::string& other) { return is(other); };
  }

 private:
  std::string store_;
  std::optional<fm::FolderIdentity> folder_;
};

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_STORE_IDENTITY_H_
