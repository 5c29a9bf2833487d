# What both tests of the layering checks share: runs a check on the table
# written for one case and judges its outcome. Used with include().

# run_check(table) runs ${CHECK} on table and judges it as the case's
# arguments ARG_NAME, ARG_PASSES and ARG_SAYS ask; a failure is reported
# and counted in the caller's `failures`.
macro(run_check table)
  execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${table} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(ok TRUE)
  if(ARG_PASSES AND NOT result EQUAL 0)
    set(ok FALSE)
  elseif(NOT ARG_PASSES AND (result EQUAL 0 OR NOT out MATCHES "${ARG_SAYS}"))
    set(ok FALSE)
  endif()
  if(ok)
    message(STATUS "ok: ${ARG_NAME}")
  else()
    message(NOTICE "FAILED: ${ARG_NAME} (status ${result})\n${out}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  endif()
endmacro()
