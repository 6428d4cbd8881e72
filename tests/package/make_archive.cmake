# Makes the release archive with cpack in WORK and unpacks it into UNPACKED,
# as a player's machine or a studio's pipeline gets it.
# Usage: cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DWORK=<folder>
#              -DUNPACKED=<folder> -P make_archive.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${UNPACKED}")
execute_process(COMMAND "${CPACK}" -G TGZ --config "${CONFIG}" -B "${WORK}/archive"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB archives "${WORK}/archive/*.tar.gz")
list(LENGTH archives count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} archives (status ${status}):\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xzf "${archives}"
                WORKING_DIRECTORY "${UNPACKED}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Unpacking ${archives} failed:\n${out}")
endif()
# Only the unpacked files are wanted; the staging copy is large.
file(REMOVE_RECURSE "${WORK}/archive")
