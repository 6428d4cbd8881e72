// Fuzzes the interpretation of a health reply: never a crash or an escaping
// error, and a result only when the reply is an object with a "data" object.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/health.h"
#include "files/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a text or a binary message.
  const bool text = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1),
                               size - 1);
  const auto result = kestrune::healthReplyData(text, bytes);
  if (!text && result) std::abort();
  if (result) {
    if (!result->is_object()) std::abort();
    const kestrune::Json reply = kestrune::parseJson(bytes, "reply");
    if (!reply.is_object() || reply.at("data") != *result) std::abort();
  }
  return 0;
}
