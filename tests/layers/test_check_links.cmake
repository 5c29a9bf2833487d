# Runs the link check on two small libraries, low below high, one row per
# case: the code of each library, the exceptions, and whether the check
# passes or what it must say. Run as
#   cmake -DCHECK=<check_links.cmake> -DWORK=<scratch dir> -DCXX=<compiler>
#         -DAR=<archiver> -DNM=<nm> -DCXXFILT=<c++filt or empty> -P test_check_links.cmake
cmake_minimum_required(VERSION 3.24)

include(${CMAKE_CURRENT_LIST_DIR}/run_case.cmake)

set(failures 0)

# A static library at path made of one file of code.
function(make_library path code)
  file(WRITE ${path}.cpp "${code}\n")
  execute_process(COMMAND ${CXX} -c -o ${path}.o ${path}.cpp COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${path}.a)
  execute_process(COMMAND ${AR} qc ${path}.a ${path}.o COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# check_case(NAME name LOW code HIGH code [EXCEPTIONS pairs...] PASSES | SAYS regex)
function(check_case)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "PASSES" "NAME;LOW;HIGH;SAYS" "EXCEPTIONS")
  string(MAKE_C_IDENTIFIER "${ARG_NAME}" dir)
  set(here ${WORK}/${dir})
  file(REMOVE_RECURSE ${here})
  file(MAKE_DIRECTORY ${here})
  make_library(${here}/low "${ARG_LOW}")
  make_library(${here}/high "${ARG_HIGH}")
  file(WRITE ${here}/table.cmake
       "set(NM \"${NM}\")\nset(CXXFILT \"${CXXFILT}\")\nset(LAYERS \"low;high\")\n"
       "set(LINK_EXCEPTIONS \"${ARG_EXCEPTIONS}\")\n"
       "set(LIBRARY_low \"${here}/low.a\")\nset(LIBRARY_high \"${here}/high.a\")\n")
  run_check(${here}/table.cmake)
endfunction()

set(up_call "namespace k { int up(); int down() { return up(); } }")
check_case(NAME "the layer above may use the one below"
  LOW "namespace k { int down() { return 1; } }"
  HIGH "namespace k { int down(); int up() { return down(); } }"
  PASSES)
check_case(NAME "a use of the layer above fails, naming the symbol and both libraries"
  LOW "${up_call}"
  HIGH "namespace k { int up() { return 2; } }"
  SAYS "layering: the low library uses k::up\\(\\), which the high library above it defines\\.")
check_case(NAME "a variable of the layer above counts too"
  LOW "namespace k { extern int level; int down() { return level; } }"
  HIGH "namespace k { int level = 3; }"
  SAYS "the low library uses k::level")
check_case(NAME "inline code that both layers hold passes"
  LOW "namespace k { inline int both() { return 4; } int down() { return both(); } }"
  HIGH "namespace k { inline int both() { return 4; } int up() { return both(); } }"
  PASSES)
check_case(NAME "a listed exception passes"
  LOW "${up_call}"
  HIGH "namespace k { int up() { return 2; } }"
  EXCEPTIONS "low>k::up()"
  PASSES)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) of the link check failed")
endif()
