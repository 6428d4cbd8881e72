# Where `cmake --install` puts the launcher: inside the package a game ships,
# in the layout the launcher reads its package from (see README, "Package
# layouts"), with a desktop entry for Linux desktops.
set(KESTRUNE_INSTALL_LAYOUT bundle CACHE STRING
    "Package layout to install into: bundle (<prefix>/Kestrune Beta.app/Contents/MacOS) or flat (<prefix>, beside the packs)")
set_property(CACHE KESTRUNE_INSTALL_LAYOUT PROPERTY STRINGS bundle flat)
if(KESTRUNE_INSTALL_LAYOUT STREQUAL "bundle")
  set(KESTRUNE_LAUNCHER_DIR "Kestrune Beta.app/Contents/MacOS")
elseif(KESTRUNE_INSTALL_LAYOUT STREQUAL "flat")
  set(KESTRUNE_LAUNCHER_DIR ".")
else()
  message(FATAL_ERROR
          "KESTRUNE_INSTALL_LAYOUT is \"${KESTRUNE_INSTALL_LAYOUT}\": choose bundle or flat")
endif()

install(TARGETS kestrune-launcher RUNTIME DESTINATION "${KESTRUNE_LAUNCHER_DIR}")

if(NOT APPLE)
  include(GNUInstallDirs)
  # The entry names the launcher by its absolute path, so it is written when
  # the prefix is known: at install time.
  install(CODE "
    set(KESTRUNE_LAUNCHER_DIR [[${KESTRUNE_LAUNCHER_DIR}]])
    set(KESTRUNE_ENTRY_DIR [[${CMAKE_INSTALL_DATAROOTDIR}/applications]])
    set(KESTRUNE_ENTRY_FILE [[${CMAKE_BINARY_DIR}/kestrune-beta.desktop]])
    set(KESTRUNE_ENTRY_TEMPLATE [[${CMAKE_CURRENT_LIST_DIR}/kestrune-beta.desktop.in]])")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_desktop_entry.cmake)
endif()

if(BUILD_TESTING)
  find_program(KESTRUNE_DESKTOP_FILE_VALIDATE desktop-file-validate)
  # Skipped where desktop-file-utils is not installed.
  add_test(NAME desktop_entry
           COMMAND ${CMAKE_COMMAND}
                   -DVALIDATE=${KESTRUNE_DESKTOP_FILE_VALIDATE}
                   -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/kestrune-beta.desktop.in
                   -DWORK=${CMAKE_BINARY_DIR}/desktop-entry-check
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_desktop_entry.cmake)
  set_tests_properties(desktop_entry PROPERTIES SKIP_REGULAR_EXPRESSION
                       "is not installed: skipped")
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DLAYOUT=${KESTRUNE_INSTALL_LAYOUT}
                   -DENTRY_DIR=${CMAKE_INSTALL_DATAROOTDIR}/applications
                   -DVALIDATE=${KESTRUNE_DESKTOP_FILE_VALIDATE}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
endif()
