# Run by `cmake --install`: the desktop entry for the prefix being installed
# to (never DESTDIR, which only stages the files).
include(${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake)
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
cmake_path(APPEND prefix "${KESTRUNE_LAUNCHER_DIR}" "kestrune-launcher"
           OUTPUT_VARIABLE launcher)
cmake_path(NORMAL_PATH launcher)
# Written apart for each destination, so that installs running at once (as
# the tests do) do not write the same file.
string(SHA1 destination "$ENV{DESTDIR}${prefix}")
set(entry "${KESTRUNE_ENTRY_WORK}/${destination}/kestrune-beta.desktop")
kestrune_desktop_entry("${KESTRUNE_ENTRY_TEMPLATE}" "${launcher}" "${entry}"
                       "${KESTRUNE_CLIENT_WM_CLASS}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KESTRUNE_ENTRY_DIR}"
     TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${entry}")
