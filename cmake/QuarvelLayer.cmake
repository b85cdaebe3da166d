# One library per layer. Its headers are included as "<layer>/Name.h" through
# a folder that holds only that layer, and a target sees that folder only by
# linking the layer: a lower layer cannot include a higher one.
function(quarvel_layer layer)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${layer} SYMBOLIC)
  add_library(quarvel_${layer} STATIC ${ARG_SOURCES})
  add_library(quarvel::${layer} ALIAS quarvel_${layer})
  target_include_directories(quarvel_${layer} PUBLIC ${root})
  target_link_libraries(quarvel_${layer} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
