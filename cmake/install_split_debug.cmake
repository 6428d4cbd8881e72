# Run by `cmake --install` once the launcher is in place: moves its debug
# information to "kestrune-launcher.debug" beside it and strips it, leaving a
# link (name and checksum) to the debug file, so that a crash report from a
# player's machine can still be read with the file a studio keeps.
set(launcher "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KESTRUNE_LAUNCHER}")
set(debug "${launcher}.debug")
get_filename_component(folder "${launcher}" DIRECTORY)

function(objcopy)
  execute_process(COMMAND "${KESTRUNE_OBJCOPY}" ${ARGN} WORKING_DIRECTORY "${folder}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy ${ARGN} failed: ${out}")
  endif()
endfunction()

message(STATUS "Splitting debug information: ${debug}")
objcopy(--only-keep-debug "${launcher}" "${debug}")
file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
objcopy(--strip-all "--add-gnu-debuglink=${debug}" "${launcher}")
