# Run by `cmake --install`: the desktop entry for the prefix being installed
# to (never DESTDIR, which only stages the files).
include(${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake)
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
cmake_path(APPEND prefix "${KESTRUNE_LAUNCHER_DIR}" "kestrune-launcher"
           OUTPUT_VARIABLE launcher)
cmake_path(NORMAL_PATH launcher)
kestrune_desktop_entry("${KESTRUNE_ENTRY_TEMPLATE}" "${launcher}"
                       "${KESTRUNE_ENTRY_FILE}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KESTRUNE_ENTRY_DIR}"
     TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${KESTRUNE_ENTRY_FILE}")
