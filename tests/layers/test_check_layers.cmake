# Runs the layering check on small trees of two layers, low below high, one
# row per case: the files with their includes, the exceptions, and whether
# the check passes or what it must say. Run as
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch dir> -P test_check_layers.cmake
cmake_minimum_required(VERSION 3.24)

include(${CMAKE_CURRENT_LIST_DIR}/run_case.cmake)

set(failures 0)

# check_case(NAME name FILES "path|include|include..." ... [EXCEPTIONS pairs...]
#            [UNLISTED paths...] PASSES | SAYS regex)
# The files are made under <tree>/src and listed in the layer of their
# folder; UNLISTED files are made but belong to no layer.
function(check_case)
  cmake_parse_arguments(ARG "PASSES" "NAME;SAYS" "FILES;EXCEPTIONS;UNLISTED" ${ARGN})
  string(MAKE_C_IDENTIFIER "${ARG_NAME}" dir)
  set(root ${WORK}/${dir}/src)
  file(REMOVE_RECURSE ${WORK}/${dir})
  set(low "")
  set(high "")
  foreach(entry IN LISTS ARG_FILES)
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts path)
    set(text "// ${path}\n")
    foreach(included IN LISTS parts)
      string(APPEND text "#include \"${included}\"\n")
    endforeach()
    file(WRITE ${root}/${path} "${text}")
    if(path MATCHES "^low/")
      list(APPEND low ${root}/${path})
    else()
      list(APPEND high ${root}/${path})
    endif()
  endforeach()
  foreach(path IN LISTS ARG_UNLISTED)
    file(WRITE ${root}/${path} "// not in any layer\n")
  endforeach()
  file(WRITE ${WORK}/${dir}/table.cmake
       "set(SOURCE_ROOT \"${root}\")\nset(LAYERS \"low;high\")\n"
       "set(EXCEPTIONS \"${ARG_EXCEPTIONS}\")\n"
       "set(LAYER_low \"${low}\")\nset(LAYER_high \"${high}\")\n")
  run_check(${WORK}/${dir}/table.cmake)
endfunction()

check_case(NAME "own layer and the layer below pass"
  FILES "low/a.h" "low/a.cpp|low/a.h" "high/b.h|low/a.h" "high/b.cpp|high/b.h|low/a.h"
  PASSES)
check_case(NAME "a higher layer fails, naming both files and layers"
  FILES "low/a.cpp|high/b.h" "high/b.h"
  SAYS "layering: src/low/a\\.cpp \\(layer low\\) includes high/b\\.h \\(layer high\\), but layer low may include only low\\.")
check_case(NAME "a header includes the wrong way too"
  FILES "low/a.h|high/b.h" "high/b.h"
  SAYS "src/low/a\\.h \\(layer low\\) includes high/b\\.h")
check_case(NAME "every fault is listed"
  FILES "low/a.cpp|high/b.h|high/c.h" "high/b.h" "high/c.h"
  SAYS "includes high/b\\.h.*includes high/c\\.h.*2 include\\(s\\) against the layers")
check_case(NAME "a name relative to the including file is found"
  FILES "low/a.cpp|../high/b.h" "high/b.h"
  SAYS "src/low/a\\.cpp \\(layer low\\) includes \\.\\./high/b\\.h \\(layer high\\)")
check_case(NAME "a header of no layer fails"
  FILES "low/a.h" "high/b.cpp|high/stray.h" UNLISTED "high/stray.h"
  SAYS "src/high/b\\.cpp \\(layer high\\) includes high/stray\\.h, which is in no layer")
check_case(NAME "a listed exception passes"
  FILES "low/a.cpp|high/b.h" "high/b.h" EXCEPTIONS "low/a.cpp>high/b.h"
  PASSES)
check_case(NAME "an exception covers only its own pair"
  FILES "low/a.cpp|high/b.h" "low/d.cpp|high/b.h" "high/b.h" EXCEPTIONS "low/a.cpp>high/b.h"
  SAYS "src/low/d\\.cpp \\(layer low\\) includes high/b\\.h")
check_case(NAME "a layer without files is a broken table"
  FILES "low/a.cpp|low/a.h" "low/a.h"
  SAYS "layering: layer high has no files")
check_case(NAME "a header that is not the project's passes"
  FILES "low/a.cpp|generated.tab.h" "high/b.h"
  PASSES)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) of the layering check failed")
endif()
