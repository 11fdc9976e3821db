# Compares the names a shared library defines in its dynamic symbol table with a list: its
# functions, and with -DDATA=ON its data objects too.
# -DNM=<nm> -DLIBRARY=<file> -DEXPECTED=<name;name;...> [-DDATA=ON]
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
# "<address> <type> <name>": code is T, W or i; data D (initialised), B (zero), R (read-only) or V
# (weak object). The linker's own version node is an absolute symbol (A) and is never counted.
if(DATA)
  set(kinds "TtWiDdBbRrVv")
else()
  set(kinds "TtWi")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [${kinds}] ([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  elseif(DATA AND line MATCHES "^[0-9a-fA-F]+ [^A] ([^ @]+)")
    message(FATAL_ERROR "unexpected symbol kind: ${line}")
  endif()
endforeach()
list(SORT found)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
