# Checks the links of the program against its layers: no layer's library
# may use a symbol that only a library above it defines. Run as
#   cmake -DTABLE=<table> -P check_links.cmake
# where the table (written by kipo_check_layers) sets NM, CXXFILT, LAYERS
# (bottom to top), LIBRARY_<name> (each layer's library file) and
# LINK_EXCEPTIONS ("layer>symbol" pairs, the symbol as the C++ names it).
#
# The include check already keeps declarations from going the wrong way;
# this one also finds a declaration written by hand instead of included,
# which would link only as long as the object defining it happens to be
# linked in for another reason.
cmake_minimum_required(VERSION 3.24)

if(NOT DEFINED TABLE)
  message(FATAL_ERROR "check_links.cmake needs -DTABLE=<the table of layers>")
endif()
include(${TABLE})

# Symbols by their mangled names, which are plain variable names: the
# lowest layer whose library defines each one outright (weak definitions,
# of inline functions and templates, are in every layer that uses them).
set(rank 0)
foreach(layer IN LISTS LAYERS)
  if(NOT EXISTS "${LIBRARY_${layer}}")
    message(FATAL_ERROR "layering: no library of layer ${layer}; the table ${TABLE} is broken")
  endif()
  execute_process(COMMAND ${NM} -g --defined-only ${LIBRARY_${layer}}
                  OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[0-9a-f]+ [TDBR] [^\n]+" lines "${out}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]+ [TDBR] " "" symbol "${line}")
    if(NOT DEFINED "defined_${symbol}")
      set("defined_${symbol}" ${layer})
      set("rank_${symbol}" ${rank})
    endif()
  endforeach()
  set(rank_of_layer_${layer} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

set(faults "")
foreach(layer IN LISTS LAYERS)
  execute_process(COMMAND ${NM} -u ${LIBRARY_${layer}}
                  OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "U [^\n]+" lines "${out}")
  list(REMOVE_DUPLICATES lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^U " "" symbol "${line}")
    if(DEFINED "rank_${symbol}" AND rank_${symbol} GREATER rank_of_layer_${layer})
      list(APPEND faults "${layer}>${symbol}>${defined_${symbol}}")
    endif()
  endforeach()
endforeach()

set(reported 0)
foreach(fault IN LISTS faults)
  string(REPLACE ">" ";" parts "${fault}")
  list(GET parts 0 layer)
  list(GET parts 1 symbol)
  list(GET parts 2 owner)
  set(name ${symbol})
  if(CXXFILT)
    execute_process(COMMAND ${CXXFILT} ${symbol} OUTPUT_VARIABLE name
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if("${layer}>${name}" IN_LIST LINK_EXCEPTIONS)
    continue()
  endif()
  message(NOTICE "layering: the ${layer} library uses ${name}, which the ${owner} library "
                 "above it defines.")
  math(EXPR reported "${reported} + 1")
endforeach()

if(reported GREATER 0)
  list(JOIN LAYERS ", " order)
  message(FATAL_ERROR "${reported} symbol(s) used against the layers (bottom to top: ${order}), "
                      "as src/CMakeLists.txt lists them")
endif()
