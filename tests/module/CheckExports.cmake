# Fails unless the module file at PEX defines exactly one dynamic symbol, pex_header.
# Run as: cmake -DNM=<nm> -DPEX=<file> -P CheckExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${PEX}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PEX}: ${errors}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "pex_header")
  message(FATAL_ERROR "${PEX} must define pex_header alone; it defines: ${names}")
endif()
message(STATUS "${PEX} defines pex_header alone")
