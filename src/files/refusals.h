// The sentences of the file layer's refusals of what lies at a path. Used
// only inside the file layer.
#ifndef KESTRUNE_FILES_REFUSALS_H_
#define KESTRUNE_FILES_REFUSALS_H_

#include <sys/types.h>

#include <string>

namespace kestrune::fm {

inline constexpr const char* kLeftAsItIs = " It was left as it is.";

// What lies at a path, in the words of the report: "a folder", ...
std::string kindOf(mode_t mode);

[[noreturn]] void failNotRegular(const std::string& path, mode_t mode);
[[noreturn]] void failLink(const std::string& path);
// A file with another name elsewhere, perhaps outside the save: what the
// launcher changed in it would change that file too.
[[noreturn]] void failHardLinked(const std::string& path);
[[noreturn]] void failDangling(const std::string& path);

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_REFUSALS_H_
