// The one way a file of the save is written: whole, under an auxiliary name
// beside its own, flushed, and only then given its name, so that after a
// crash the name holds the old content or the new one, never a part.
#ifndef KESTRUNE_FILES_ATOMIC_FILE_H_
#define KESTRUNE_FILES_ATOMIC_FILE_H_

#include <string>
#include <string_view>

#include "files/open_file.h"

namespace kestrune::fm {

// Creates a new, empty, private file beside `path` under a name no other
// writer uses, ".<name>.<pid>.<n>.<tick>.tmp", and stores that name in
// `aux`. An invalid descriptor, errno set, when it cannot be had.
Descriptor createAuxiliary(const std::string& path, std::string& aux);
// Whether `name` has the shape of the names createAuxiliary makes.
bool isAuxiliaryName(std::string_view name);
// Removes the auxiliary files in `folder` and in every folder directly in
// `container` (a missing container holds none). Only regular files of
// exactly that name shape go; links are neither removed nor followed.
// Called under the launcher lock, when no writer of the save is at work, so
// each one found is what a killed launcher left behind.
void removeStaleAuxiliaryFiles(const std::string& folder,
                               const std::string& container);

// Renames `from` to `to` in one step, never replacing what is at `to`
// (EEXIST). Returns false with errno set.
bool renameWithoutReplacing(const std::string& from, const std::string& to);

// A file being written under an auxiliary name beside `path`, 0600 whatever
// the umask (it may hold a secret). commit() flushes it and gives it its
// name; until then `path` is as it was, and a file destroyed uncommitted, or
// whose commit failed, is removed. The folder's entry is the caller's to
// flush (one flush for many files of a folder).
class AtomicFile {
 public:
  // The beginnings of the sentences of its failures, each followed by a
  // path: the file's own, but for `protect`, which names the auxiliary file.
  struct Wording {
    const char* create;   // "Could not create a file beside "
    const char* protect;  // "Could not protect "
    const char* flush;    // "Could not flush "
    const char* close;    // "Could not write "
    const char* name;     // "Could not replace "
  };
  static const Wording kDocument;  // the sentences above
  static const Wording kCopy;      // "Could not create the copy ", ...

  enum class Naming {
    kReplacing,       // replaces what is at `path`
    kNeverReplacing,  // fails with EEXIST when something is at `path`
  };

  AtomicFile(std::string path, const Wording& wording);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // The descriptor to write the content through.
  int fd() const { return file_.get(); }
  const std::string& path() const { return path_; }

  // Flushes the file, closes it and gives it its name; once only. A failure
  // removes the file, which then has no further use.
  void commit(Naming naming);

 private:
  void discard() noexcept;

  Descriptor file_;
  std::string aux_;  // empty once named or removed
  std::string path_;
  const Wording* wording_;
};

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_ATOMIC_FILE_H_
