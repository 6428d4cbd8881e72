#include "launcher/output.h"

namespace kestrune {

void writeText(std::FILE* file, std::string_view text) noexcept {
  // A stream that takes nothing (closed, a full disk behind it) leaves the
  // launch as it was: there is nowhere better to say so.
  (void)std::fwrite(text.data(), 1, text.size(), file);
  (void)std::fflush(file);
}

FileOutput::int_type FileOutput::overflow(int_type c) {
  // An eof argument carries no character to write; not_eof turns it into a value that counts as
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  return std::fputc(traits_type::to_char_type(c), file_) == EOF
             ? traits_type::eof()
             : c;
}

std::streamsize FileOutput::xsputn(const char* text, std::streamsize size) {
  if (size <= 0) return 0;
  return static_cast<std::streamsize>(
      std::fwrite(text, 1, static_cast<std::size_t>(size), file_));
}

int FileOutput::sync() { return std::fflush(file_) == 0 ? 0 : -1; }

}  // namespace kestrune
