# Run by `cmake --install` once the launcher is in place: copies every
# library the installed launcher needs that is not the system's (as
# KESTRUNE_SYSTEM_LIBRARIES says, by soname) into KESTRUNE_CARRIED_DIR, and
# puts the licence of each, and of each file of another project linked into
# the launcher (KESTRUNE_LINKED_IN), into KESTRUNE_LICENCE_DIR as
# "<file name>.copyright". The licences are Debian's copyright files of the
# packages the files come from.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(launcher "${root}/${KESTRUNE_LAUNCHER}")
# file(INSTALL) adds DESTDIR itself.
set(carried_dir "${CMAKE_INSTALL_PREFIX}/${KESTRUNE_CARRIED_DIR}")
set(licence_dir "${root}/${KESTRUNE_LICENCE_DIR}")

file(GET_RUNTIME_DEPENDENCIES
     EXECUTABLES "${launcher}"
     RESOLVED_DEPENDENCIES_VAR carried
     UNRESOLVED_DEPENDENCIES_VAR unresolved
     CONFLICTING_DEPENDENCIES_PREFIX conflicting
     PRE_EXCLUDE_REGEXES ${KESTRUNE_SYSTEM_LIBRARIES})
if(unresolved OR conflicting_FILENAMES)
  message(FATAL_ERROR "The launcher needs libraries this machine cannot "
                      "resolve: ${unresolved} ${conflicting_FILENAMES}")
endif()

# The licence of `file`, a file that some Debian package installed.
function(install_licence file name)
  file(REAL_PATH "${file}" real)
  if(NOT KESTRUNE_DPKG_QUERY)
    message(FATAL_ERROR "No dpkg-query: the licence of ${real} is not known")
  endif()
  execute_process(COMMAND "${KESTRUNE_DPKG_QUERY}" -S "${real}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE owner ERROR_VARIABLE owner)
  # "libsimdjson14:amd64: /usr/lib/..." (the architecture only on some).
  string(REGEX MATCH "^[^:,]+" package "${owner}")
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT status EQUAL 0 OR NOT EXISTS "${copyright}")
    message(FATAL_ERROR "The licence of ${real} is not known: ${owner}")
  endif()
  file(MAKE_DIRECTORY "${licence_dir}")
  configure_file("${copyright}" "${licence_dir}/${name}.copyright" COPYONLY)
  file(CHMOD "${licence_dir}/${name}.copyright"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

foreach(library IN LISTS carried)
  # The soname's link and the file it names, as the loader finds them.
  file(INSTALL DESTINATION "${carried_dir}" TYPE SHARED_LIBRARY
       FOLLOW_SYMLINK_CHAIN FILES "${library}")
  get_filename_component(name "${library}" NAME)
  install_licence("${library}" "${name}")
endforeach()
foreach(file IN LISTS KESTRUNE_LINKED_IN)
  get_filename_component(name "${file}" NAME)
  install_licence("${file}" "${name}")
endforeach()
