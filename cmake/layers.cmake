# The layering check of the build. kipo_check_layers writes the table of
# layers into the build tree and adds two steps: before any layer is
# compiled, every include of every file is checked against the files of the
# layers (check_layers.cmake); before the program is linked, every symbol
# that a layer's library uses is checked against the libraries that define
# it (check_links.cmake). Either fails the build with the faults listed.

set(KIPO_LAYER_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})
find_program(KIPO_CXXFILT c++filt)

# kipo_check_layers(LAYERS names... TARGETS targets... PROGRAM target
#                   [EXCEPTIONS pairs...] [LINK_EXCEPTIONS pairs...])
# LAYERS and TARGETS go bottom to top, one library per layer; PROGRAM is the
# executable on top of them, whose own files are checked as a last layer
# "program". EXCEPTIONS are "including>included" pairs of file names
# relative to src/, LINK_EXCEPTIONS "layer>symbol" pairs, that may go the
# wrong way.
function(kipo_check_layers)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "PROGRAM" "LAYERS;TARGETS;EXCEPTIONS;LINK_EXCEPTIONS")
  set(source_root ${PROJECT_SOURCE_DIR}/src)
  set(table "set(SOURCE_ROOT \"${source_root}\")\n")
  string(APPEND table "set(LAYERS \"${ARG_LAYERS};program\")\n")
  string(APPEND table "set(EXCEPTIONS \"${ARG_EXCEPTIONS}\")\n")
  set(links "set(NM \"${CMAKE_NM}\")\nset(CXXFILT \"${KIPO_CXXFILT}\")\n")
  string(APPEND links "set(LAYERS \"${ARG_LAYERS}\")\n")
  string(APPEND links "set(LINK_EXCEPTIONS \"${ARG_LINK_EXCEPTIONS}\")\n")
  set(all_files "")
  foreach(layer target IN ZIP_LISTS ARG_LAYERS ARG_TARGETS)
    string(APPEND links "set(LIBRARY_${layer} \"$<TARGET_FILE:${target}>\")\n")
  endforeach()
  set(checked_layers ${ARG_LAYERS} program)
  set(checked_targets ${ARG_TARGETS} ${ARG_PROGRAM})
  foreach(layer target IN ZIP_LISTS checked_layers checked_targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(files "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
      # Generated files (the date parser) are not the project's own text.
      cmake_path(IS_PREFIX source_root "${source}" NORMALIZE ours)
      if(ours)
        list(APPEND files ${source})
      endif()
    endforeach()
    string(APPEND table "set(LAYER_${layer} \"${files}\")\n")
    list(APPEND all_files ${files})
  endforeach()
  set(table_file ${PROJECT_BINARY_DIR}/layers_table.cmake)
  set(links_file ${PROJECT_BINARY_DIR}/links_table.cmake)
  file(GENERATE OUTPUT ${table_file} CONTENT "${table}")
  file(GENERATE OUTPUT ${links_file} CONTENT "${links}")

  set(stamp ${PROJECT_BINARY_DIR}/layers_checked.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DTABLE=${table_file} -P ${KIPO_LAYER_SCRIPTS}/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${all_files} ${table_file} ${KIPO_LAYER_SCRIPTS}/check_layers.cmake
    COMMENT "Checking the includes of every layer"
    VERBATIM)
  add_custom_target(kipo_layer_check DEPENDS ${stamp})
  foreach(target IN LISTS ARG_TARGETS ARG_PROGRAM)
    add_dependencies(${target} kipo_layer_check)
  endforeach()

  set(links_stamp ${PROJECT_BINARY_DIR}/links_checked.stamp)
  add_custom_command(
    OUTPUT ${links_stamp}
    COMMAND ${CMAKE_COMMAND} -DTABLE=${links_file} -P ${KIPO_LAYER_SCRIPTS}/check_links.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${links_stamp}
    DEPENDS ${ARG_TARGETS} ${links_file} ${KIPO_LAYER_SCRIPTS}/check_links.cmake
    COMMENT "Checking the links of every layer"
    VERBATIM)
  add_custom_target(kipo_link_check DEPENDS ${links_stamp})
  add_dependencies(${ARG_PROGRAM} kipo_link_check)
endfunction()
