// The pieces of the kernel's text tables (/proc/locks, /proc/net/tcp): the
// fields of a line and the numbers in them.
#ifndef KESTRUNE_PLATFORM_TABLE_TEXT_H_
#define KESTRUNE_PLATFORM_TABLE_TEXT_H_

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrune::platform {

// `text` whole as a number in `base`; nothing for an empty text, a sign
// where none may be, or anything after the digits.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The fields of `line`, split at runs of blanks (spaces and tabs).
inline std::vector<std::string_view> tableFields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end =
        std::min(line.find_first_of(" \t", start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_TABLE_TEXT_H_
