# `cmake --install` into a temporary prefix puts the launcher where the
# configured package layout has it, with its debug file, the library it
# carries, the licences, the icon and the desktop entry, and nothing else;
# and the installed launcher finds its package from there.
# Usage: cmake -DBUILD_DIR=<build> -DLAYOUT=bundle|flat -DENTRY_DIR=<rel>
#              -DICON_DIR=<rel> -DVALIDATE=<desktop-file-validate or empty>
#              -P ...
set(root "${BUILD_DIR}/install check")
set(prefix "${root}/prefix")
file(REMOVE_RECURSE "${root}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                        --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

if(LAYOUT STREQUAL "bundle")
  set(package "${prefix}/Kestrune Beta.app")
  set(launcher "${package}/Contents/MacOS/kestrune-launcher")
  set(resources "${package}/Contents/Resources")
  set(shown "package: ${package} (bundle layout)")
else()
  set(package "${prefix}")
  set(launcher "${prefix}/kestrune-launcher")
  set(resources "${prefix}")
  set(shown "package: ${package} (flat layout)")
endif()
set(entry "${prefix}/${ENTRY_DIR}/kestrune-beta.desktop")

file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
file(RELATIVE_PATH at "${prefix}" "${launcher}")
get_filename_component(folder "${at}" DIRECTORY)
if(folder)
  string(APPEND folder "/")
endif()
file(RELATIVE_PATH entry_name "${prefix}" "${entry}")
set(expected
    "${at}" "${at}.debug"
    "${folder}lib/libsimdjson.so.14"
    "${folder}licences/libsimdjson.so.14.copyright"
    "${folder}licences/libutf8proc.a.copyright"
    "${folder}licences/json.hpp.copyright"
    "${ICON_DIR}/scalable/apps/kestrune-beta.svg"
    "${ICON_DIR}/48x48/apps/kestrune-beta.png"
    "${ICON_DIR}/256x256/apps/kestrune-beta.png"
    "${entry_name}")
# The soname's link and the file it names (whose name is the library's own).
list(FILTER installed EXCLUDE REGEX "^${folder}lib/libsimdjson\\.so\\.14\\.[0-9.]+$")
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "Installed: ${installed}\nexpected: ${expected}")
endif()

file(STRINGS "${entry}" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=\"${launcher}\"")
  message(FATAL_ERROR "The desktop entry says ${exec}, not ${launcher}")
endif()
file(STRINGS "${entry}" icon REGEX "^Icon=")
if(NOT icon STREQUAL "Icon=kestrune-beta")
  message(FATAL_ERROR "The desktop entry names the icon ${icon}")
endif()
if(VALIDATE AND EXISTS "${VALIDATE}")
  execute_process(COMMAND "${VALIDATE}" "${entry}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate:\n${out}")
  endif()
endif()

# An invalid port keeps --status from probing anything.
file(MAKE_DIRECTORY "${root}/empty")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${root}/empty"
                        "HOME=${root}/home" "KESTRUNE_USER_DATA=${root}/save"
                        "${launcher}" --status --port 1
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}" "${shown}\n" at)
string(FIND "${out}" "service pack: ${resources}/server.pck (missing)\n" pack)
if(NOT status EQUAL 0 OR at EQUAL -1 OR pack EQUAL -1)
  message(FATAL_ERROR "The installed launcher says (status ${status}):\n"
                      "${out}${err}\nnot ${shown}")
endif()
file(REMOVE_RECURSE "${root}")
