/*
 * Checks that FileOutput and writeText pass text to a C stream whole, zero bytes included, by
 * comparing what a stream into memory holds after a flush.
 */
#include "launcher/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace kestrune {
namespace {

// A C stream into memory; `text()` is what reached it.
class MemoryFile {
 public:
  MemoryFile() : file_(::open_memstream(&data_, &size_)) {}
  // fclose comes first: it still flushes into the buffer, which is then the caller's to free.
  ~MemoryFile() {
    if (file_ != nullptr) (void)std::fclose(file_);
    std::free(data_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::FILE* get() const { return file_; }
  // What has been flushed to memory so far.
  std::string text() const {
    return data_ == nullptr ? "" : std::string(data_, size_);
  }

 private:
  // Declared before file_ so that these initialisers run before open_memstream is given their
  // addresses.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

TEST(FileOutput, PassesEveryCharacterToTheCStream) {
  MemoryFile file;
  ASSERT_NE(file.get(), nullptr);
  FileOutput buffer(file.get());
  std::ostream out(&buffer);
  out << "name: " << 42 << '\n' << std::string(3, 'x');
  out.put('\0');
  out << "end" << std::flush;
  EXPECT_TRUE(out.good());
  // The length keeps what follows the zero byte: 8 + 1 + 3 + 1 + 3 = 16.
  EXPECT_EQ(file.text(), std::string("name: 42\nxxx\0end", 16));
}

TEST(WriteText, WritesAndFlushes) {
  MemoryFile file;
  ASSERT_NE(file.get(), nullptr);
  writeText(file.get(), "first line\n");
  EXPECT_EQ(file.text(), "first line\n");
  writeText(file.get(), std::string_view("a\0b", 3));
  EXPECT_EQ(file.text(), std::string("first line\na\0b", 14));
}

}  // namespace
}  // namespace kestrune
