// The launcher's standard output and error stream, written through the C
// library's streams.
#ifndef KESTRUNE_LAUNCHER_OUTPUT_H_
#define KESTRUNE_LAUNCHER_OUTPUT_H_

#include <cstdio>
#include <streambuf>
#include <string_view>

namespace kestrune {

// Writes `text` to `file` and flushes it. Whether it could be written is not
// told: output nobody reads does not stop the launcher.
void writeText(std::FILE* file, std::string_view text) noexcept;

// A stream buffer that hands every character straight to `file`, unbuffered
// of its own, as the standard C++ streams do with the C library's.
class FileOutput : public std::streambuf {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize size) override;
  int sync() override;

 private:
  std::FILE* file_;
};

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_OUTPUT_H_
