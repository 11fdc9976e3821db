# Compares what a shared library defines in its dynamic symbol table, functions and data objects
# alike, with a list. -DNM=<nm> -DLIBRARY=<file> -DEXPECTED=<name;name;...>
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(found "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>": code (T, W, i) and data (D initialised, B zero, R read-only, V weak
  # object); the linker's own version node is an absolute symbol (A) and is not counted.
  if(line MATCHES "^[0-9a-fA-F]+ [TtWiDdBbRrVv] ([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[0-9a-fA-F]+ [^A] ([^ @]+)")
    message(FATAL_ERROR "unexpected symbol kind: ${line}")
  endif()
endforeach()
list(SORT found)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
