// Fuzzes the document writer against the reader: whatever the reader takes
// is written as text that reads back as the same value, and writing that
// again gives the same text; a document one level deeper than the reader
// takes is refused before any file is made; and a string is refused exactly
// when it is not UTF-8, as the library's serialiser refused it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "files/json_document.h"
#include "json/json_writer.h"
#include "support/scratch_folder.h"

namespace {

using kestrune::Json;

[[noreturn]] void broken(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), text.substr(0, 2000).c_str());
  std::abort();
}

std::string written(const Json& value) {
  kestrune::JsonWriter out;
  out.value(value);
  out.finish();
  return out.text();
}

// A scratch folder of this process, made once and removed at exit.
const std::string& scratch() {
  static const kestrune::testing::ScratchFolder folder("kestrune-fuzz-writer");
  return folder.root();
}

void checkDeeper(const Json& value) {
  const Json deeper = Json::array({value});
  if (kestrune::document::withinDepthLimit(deeper)) {
    if (kestrune::parseJson(written(deeper), "deeper") != deeper) {
      broken("deeper value changed", deeper.dump());
    }
    return;
  }
  const std::string target = scratch() + "/new/deep.json";
  try {
    kestrune::document::write(target, deeper);
    broken("too deep a document was written", "");
  } catch (const kestrune::LaunchError&) {
  }
  if (std::filesystem::exists(scratch() + "/new")) {
    broken("a refused document left a folder or file", "");
  }
}

void checkString(std::string_view bytes) {
  const Json value = {{"k", std::string(bytes)}};
  bool library_took = true;
  try {
    (void)value.dump(2);
  } catch (const Json::exception&) {
    library_took = false;
  }
  bool writer_took = true;
  std::string text;
  try {
    text = written(value);
  } catch (const kestrune::LaunchError&) {
    writer_took = false;
  }
  if (writer_took != library_took)
    broken("UTF-8 verdicts differ", value.dump(-1, ' ', true));
  if (writer_took && kestrune::parseJson(text, "string") != value) {
    broken("string changed", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkString(text.substr(0, 64));
  Json value;
  try {
    value = kestrune::parseJson(text, "input");
  } catch (const kestrune::LaunchError&) {
    return 0;
  }
  const std::string once = written(value);
  Json back;
  try {
    back = kestrune::parseJson(once, "written");
  } catch (const kestrune::LaunchError& e) {
    broken(std::string("written text unreadable: ") + e.what(), once);
  }
  if (back != value) broken("value changed", once);
  if (written(back) != once) broken("second writing differs", once);
  checkDeeper(value);
  return 0;
}
