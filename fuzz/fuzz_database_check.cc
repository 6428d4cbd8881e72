// Fuzzes the database check on simdjson against the streaming check it
// falls back to: the same verdict on every input, for the file and for
// simdjson's own verdict on the text wherever it gives one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "save/database_check.h"
#include "save/database_stream_check.h"
#include "support/scratch_folder.h"

namespace {

// In a folder of this process, made once and removed at exit.
const std::string& file() {
  static const kestrune::testing::ScratchFolder folder("kestrune-fuzz");
  static const std::string path = folder.path("service.json");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string& path = file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(size));
  }
  const bool streamed = isValidDatabaseStream(path);
  const bool checked = isValidDatabaseFile(path);
  const simdjson::padded_string text(reinterpret_cast<const char*>(data), size);
  const std::optional<bool> alone = usableDatabaseText(text);
  if (checked != streamed || (alone && *alone != streamed)) {
    std::fprintf(stderr,
                 "database checks disagree: streaming %d, check %d, "
                 "simdjson alone %s\n",
                 streamed, checked,
                 !alone   ? "undecided"
                 : *alone ? "1"
                          : "0");
    std::abort();
  }
  return 0;
}
