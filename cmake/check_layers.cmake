# cmake -DSOURCE_DIR=<project> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
# Fails when a file of src/ includes a header of a layer it may not use.

# What each layer may include besides itself, bottom to top.
set(allowed_base "")
set(allowed_platform "base")
set(allowed_json "base;platform")
set(allowed_files "base;platform;json")
set(allowed_save "base;platform;json;files")
set(allowed_migration "base;platform;json;files;save")
set(allowed_profiles "base;platform;json;files;save")
set(allowed_service "base;platform;json;files;save")
set(allowed_launcher "base;platform;json;files;save;migration;profiles;service")
set(layers base platform json files save migration profiles service launcher)

set(problems 0)
file(GLOB folders RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST layers)
    message(SEND_ERROR "src/${folder} is not a known layer")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()

foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources ${SOURCE_DIR}/src/${layer}/*.h
       ${SOURCE_DIR}/src/${layer}/*.cc)
  foreach(source IN LISTS sources)
    # A unit test may reach for the tests' support code, and for no layer
    # above its own: its binary links only that layer and the ones below.
    set(is_test FALSE)
    if(source MATCHES "_test\\.cc$")
      set(is_test TRUE)
    endif()
    file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1"
             header "${line}")
      string(REGEX REPLACE "/.*" "" head "${header}")
      if(NOT is_test AND (head STREQUAL "tests" OR head STREQUAL "support"
                          OR header MATCHES "_test\\.h$"))
        message(SEND_ERROR "${name} includes the test header ${header}")
        math(EXPR problems "${problems} + 1")
      elseif(head IN_LIST layers AND NOT head STREQUAL layer
             AND NOT head IN_LIST allowed_${layer})
        message(SEND_ERROR "${name} (${layer}) includes ${header}")
        math(EXPR problems "${problems} + 1")
      endif()
    endforeach()
    file(STRINGS ${source} internal REGEX "nlohmann::detail")
    if(internal)
      message(SEND_ERROR "${name} uses nlohmann's internal detail namespace")
      math(EXPR problems "${problems} + 1")
    endif()
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "layers: ${problems} problems")
endif()
message(STATUS "layers: ok")
