# Where `cmake --install` puts the launcher: inside the package a game ships,
# in the layout the launcher reads its package from (see README, "Package
# layouts"), with the libraries it carries, its debug information, the
# licences of what it is built from, and a desktop entry and icon for Linux
# desktops. `cpack` makes a release archive of the same files.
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
set(KESTRUNE_CLIENT_WM_CLASS "Kestrune Beta" CACHE STRING
    "The class of the game client's window (the engine takes the game project's name); empty for none")
set(KESTRUNE_PACKAGE_PREFIX "/opt/kestrune-beta" CACHE PATH
    "The folder the release archive is laid out for (its desktop entry names the launcher there)")

install(TARGETS kestrune-launcher RUNTIME DESTINATION "${KESTRUNE_LAUNCHER_DIR}")

if(NOT APPLE)
  include(GNUInstallDirs)
  # Libraries the system is not asked for are carried in "lib" beside the
  # launcher and found there first, through a RUNPATH relative to the
  # launcher itself: a player's system need not have them, and a wrapper
  # setting LD_LIBRARY_PATH (which every client and service would inherit)
  # is not needed.
  # Built with it too: the install then has nothing to rewrite, and the
  # build's launcher carries no padding RUNPATH, whose empty entries the
  # loader would take for the current folder.
  set_target_properties(kestrune-launcher PROPERTIES INSTALL_RPATH "$ORIGIN/lib"
                        BUILD_WITH_INSTALL_RPATH ON)
  target_link_options(kestrune-launcher PRIVATE LINKER:--enable-new-dtags)

  find_program(KESTRUNE_OBJCOPY NAMES objcopy REQUIRED)
  find_program(KESTRUNE_DPKG_QUERY NAMES dpkg-query)
  # What the launcher may ask of the player's system, by soname: the C
  # library, libm, the loader and the C++ runtime. Everything else it needs
  # is carried. Read at install time from the installed launcher, so no list
  # of carried libraries is kept by hand.
  # The header-only JSON library is compiled into the launcher too.
  get_target_property(json_include nlohmann_json::nlohmann_json
                      INTERFACE_INCLUDE_DIRECTORIES)
  find_file(KESTRUNE_JSON_HEADER nlohmann/json.hpp PATHS ${json_include}
            NO_DEFAULT_PATH REQUIRED NO_CACHE)
  set(system_libraries [[^(linux-vdso|ld-linux(-x86-64)?|libc|libm|libstdc\+\+|libgcc_s)\.so(\.[0-9.]+)?$]])
  if(KESTRUNE_SANITIZE)
    # A sanitized build is for testing here and never shipped.
    list(APPEND system_libraries [[^lib(asan|ubsan)\.so(\.[0-9.]+)?$]])
  endif()
  install(CODE "
    set(KESTRUNE_LAUNCHER [[${KESTRUNE_LAUNCHER_DIR}/kestrune-launcher]])
    set(KESTRUNE_CARRIED_DIR [[${KESTRUNE_LAUNCHER_DIR}/lib]])
    set(KESTRUNE_LICENCE_DIR [[${KESTRUNE_LAUNCHER_DIR}/licences]])
    set(KESTRUNE_SYSTEM_LIBRARIES [[${system_libraries}]])
    set(KESTRUNE_LINKED_IN [[${KESTRUNE_UTF8PROC_ARCHIVE};${KESTRUNE_JSON_HEADER}]])
    set(KESTRUNE_OBJCOPY [[${KESTRUNE_OBJCOPY}]])
    set(KESTRUNE_DPKG_QUERY [[${KESTRUNE_DPKG_QUERY}]])")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_carried.cmake)
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_split_debug.cmake)

  set(icons "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor")
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icon/kestrune-beta.svg
          DESTINATION "${icons}/scalable/apps")
  foreach(size 48 256)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/icon/kestrune-beta-${size}.png
            DESTINATION "${icons}/${size}x${size}/apps" RENAME kestrune-beta.png)
  endforeach()

  # The entry names the launcher by its absolute path, so it is written when
  # the prefix is known: at install time.
  install(CODE "
    set(KESTRUNE_LAUNCHER_DIR [[${KESTRUNE_LAUNCHER_DIR}]])
    set(KESTRUNE_ENTRY_DIR [[${CMAKE_INSTALL_DATAROOTDIR}/applications]])
    set(KESTRUNE_ENTRY_WORK [[${CMAKE_BINARY_DIR}/desktop-entries]])
    set(KESTRUNE_ENTRY_TEMPLATE [[${CMAKE_CURRENT_LIST_DIR}/kestrune-beta.desktop.in]])
    set(KESTRUNE_CLIENT_WM_CLASS [[${KESTRUNE_CLIENT_WM_CLASS}]])")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_desktop_entry.cmake)

  # The release archive: the files above, laid out for KESTRUNE_PACKAGE_PREFIX
  # (unpacked with `tar -C / -xzf`, or into a staging root).
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_NAME kestrune-beta-launcher)
  set(CPACK_PACKAGE_VENDOR "Kestrune")
  set(CPACK_PACKAGE_FILE_NAME
      "kestrune-beta-launcher-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}-${KESTRUNE_INSTALL_LAYOUT}")
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX "${KESTRUNE_PACKAGE_PREFIX}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_SOURCE_GENERATOR "")
  include(CPack)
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
                   -DICON_DIR=${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor
                   -DVALIDATE=${KESTRUNE_DESKTOP_FILE_VALIDATE}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
endif()
