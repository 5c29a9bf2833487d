# Checks the includes of the program against its layers. Run as
#   cmake -DTABLE=<table> -P check_layers.cmake
# where the table (written by kipo_check_layers) sets SOURCE_ROOT, LAYERS
# (bottom to top), LAYER_<name> (the files of each layer, absolute) and
# EXCEPTIONS ("including>included" pairs relative to SOURCE_ROOT).
#
# A file may include the headers of its own layer and of the layers below.
# Every "..." include is looked up as written under SOURCE_ROOT and beside
# the including file; a header found there that belongs to no layer is an
# error too, so that no header escapes the table. Headers found in neither
# place (the generated parser's) are not the project's and are passed over.
# Every fault is listed, then the check fails.

cmake_minimum_required(VERSION 3.24)

if(NOT DEFINED TABLE)
  message(FATAL_ERROR "check_layers.cmake needs -DTABLE=<the table of layers>")
endif()
include(${TABLE})

# The rank of every file, by its name relative to SOURCE_ROOT. A layer
# without files means a broken table, which would let everything pass.
set(rank 0)
foreach(layer IN LISTS LAYERS)
  if(NOT LAYER_${layer})
    message(FATAL_ERROR "layering: layer ${layer} has no files; the table ${TABLE} is broken")
  endif()
  set(rank_of_layer_${layer} ${rank})
  foreach(file IN LISTS LAYER_${layer})
    file(RELATIVE_PATH name ${SOURCE_ROOT} ${file})
    set("rank_of_${name}" ${rank})
    set("layer_of_${name}" ${layer})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

# The layers a file of layer may include, for the message.
function(allowed_layers layer out)
  set(names "")
  foreach(other IN LISTS LAYERS)
    list(APPEND names ${other})
    if(other STREQUAL layer)
      break()
    endif()
  endforeach()
  list(JOIN names ", " text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(layer IN LISTS LAYERS)
  foreach(file IN LISTS LAYER_${layer})
    file(RELATIVE_PATH name ${SOURCE_ROOT} ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      # The name as written under the root, else beside the including file.
      cmake_path(GET file PARENT_PATH here)
      if(EXISTS ${SOURCE_ROOT}/${included})
        set(target ${SOURCE_ROOT}/${included})
      elseif(EXISTS ${here}/${included})
        set(target ${here}/${included})
      else()
        continue()
      endif()
      cmake_path(NORMAL_PATH target)
      file(RELATIVE_PATH target_name ${SOURCE_ROOT} ${target})
      if(NOT DEFINED "rank_of_${target_name}")
        list(APPEND faults "src/${name} (layer ${layer}) includes ${included}, which is in no layer: list it in the CMakeLists.txt of its folder.")
      elseif(rank_of_${target_name} GREATER rank_of_layer_${layer})
        if(NOT "${name}>${target_name}" IN_LIST EXCEPTIONS)
          allowed_layers(${layer} allowed)
          list(APPEND faults "src/${name} (layer ${layer}) includes ${included} (layer ${layer_of_${target_name}}), but layer ${layer} may include only ${allowed}.")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  foreach(fault IN LISTS faults)
    message(NOTICE "layering: ${fault}")
  endforeach()
  list(LENGTH faults count)
  list(JOIN LAYERS ", " order)
  message(FATAL_ERROR "${count} include(s) against the layers (bottom to top: ${order}), "
                      "as src/CMakeLists.txt lists them")
endif()
