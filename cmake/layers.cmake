# Keeps the layers of src/ one-way.
#
# Each layer is linked alone, with every object of it, against only the
# layers it names: a call from a lower layer into a higher one fails to link
# here. The "layering" test also reads every #include of src/ and fails on one
# that points upwards, into tests, or at a library's internal namespace.

set(KESTRUNE_LAYERS base platform json files save migration profiles service)
foreach(layer IN LISTS KESTRUNE_LAYERS)
  add_executable(kestrune-layer-${layer} ${CMAKE_CURRENT_LIST_DIR}/layer_main.cc)
  target_link_libraries(kestrune-layer-${layer} PRIVATE
                        "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestrune_${layer}>")
  set_target_properties(kestrune-layer-${layer} PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
endforeach()

add_test(NAME layering
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
