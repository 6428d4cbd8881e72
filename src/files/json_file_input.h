// The reader's input rule (json/json_input.h) over a file read in chunks.
#ifndef KESTRUNE_FILES_JSON_FILE_INPUT_H_
#define KESTRUNE_FILES_JSON_FILE_INPUT_H_

#include <string>

#include "files/chunked_file.h"
#include "json/json_input.h"

namespace kestrune {

// The same for an open file, read in chunks. Fails with the platform's
// error when the file cannot be read.
template <class Sax>
bool parseFileEvents(ChunkedFile& file, Sax* sax, bool* nul) {
  using Input = NulRefusingIterator<ChunkedFile::Iterator>;
  return Json::sax_parse(Input(file.begin(), nul),
                         Input(ChunkedFile::end(), nul), sax);
}

// The same for the file at `path`, opened as ChunkedFile opens it (a
// regular file, never blocking), with its errors.
template <class Sax>
bool parseFileEvents(const std::string& path, Sax* sax, bool* nul) {
  ChunkedFile file(path);
  return parseFileEvents(file, sax, nul);
}

}  // namespace kestrune

#endif  // KESTRUNE_FILES_JSON_FILE_INPUT_H_
