// A file read in fixed chunks and handed to the JSON parser as a run of
// characters, so that reading never holds the whole text in memory.
#ifndef KESTRUNE_FILES_CHUNKED_FILE_H_
#define KESTRUNE_FILES_CHUNKED_FILE_H_

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "files/file_manager.h"
#include "files/file_system.h"

namespace kestrune {

// Opens `path` as fm::openForReading does: a regular file, a link to one
// followed, never blocking; fails with its errors. Read errors surface as the
// platform's error from the parser's side of the iterator.
class ChunkedFile {
 public:
  explicit ChunkedFile(const std::string& path)
      : path_(path), owned_(fm::openForReading(path)), fd_(owned_.get()) {}
  // Reads the caller's open `file` from where it stands; `path` names it.
  ChunkedFile(std::string path, const fm::Descriptor& file)
      : path_(std::move(path)), fd_(file.get()) {}
  ChunkedFile(const ChunkedFile&) = delete;
  ChunkedFile& operator=(const ChunkedFile&) = delete;

  // The single-pass iterator the parser's input adapter steps through.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    explicit Iterator(ChunkedFile* file) : file_(file) {}

    reference operator*() const { return file_->buffer_[file_->next_]; }
    Iterator& operator++() {
      ++file_->next_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const {
      return atEnd() == other.atEnd();
    }

   private:
    bool atEnd() const { return file_ == nullptr || !file_->available(); }
    ChunkedFile* file_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  static Iterator end() { return Iterator(); }

 private:
  static constexpr std::size_t kChunk = 1 << 16;

  // Whether a character is ready at `next_`, reading the next chunk if not.
  bool available() { return next_ < size_ || refill(); }

  [[gnu::noinline]] bool refill() {
    for (;;) {
      const ssize_t n = fm::fileSystem().read(fd_, buffer_.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failWithErrno("Could not read " + path_);
      next_ = 0;
      size_ = static_cast<std::size_t>(n);
      return size_ > 0;
    }
  }

  std::string path_;
  fm::Descriptor owned_;  // when this opened the file itself
  int fd_;
  // Left uninitialised: only what read() filled is looked at, and a small
  // file never touches the pages past its end.
  std::unique_ptr<char[]> buffer_ =
      std::make_unique_for_overwrite<char[]>(kChunk);
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_FILES_CHUNKED_FILE_H_
