# Configures and builds a small project whose documents are compiled into a resource tree as the
# program's are, configures it again with nothing changed and asks Ninja what it would build: a
# configure run alone must leave nothing to build (no resource written anew, nothing relinked).
cmake_minimum_required(VERSION 3.16)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")
file(WRITE "${WORK}/src/Probe.qml" "import QtQuick 2.15\nItem { width: 10 }\n")
file(WRITE "${WORK}/src/probe.cpp" "int main() { return 0; }\n")
file(WRITE "${WORK}/src/CMakeLists.txt"
"cmake_minimum_required(VERSION 3.16)
project(probe CXX)
find_package(Qt5 COMPONENTS Core Qml REQUIRED)
list(APPEND CMAKE_MODULE_PATH \"${MODULES}\")
include(Qsten2Resources)
qsten2_resource_library(probe_qml \"    <file alias=\\\"Probe.qml\\\">\${CMAKE_CURRENT_SOURCE_DIR}/Probe.qml</file>\\n\" COMPILE_QML)
add_executable(probe probe.cpp $<TARGET_OBJECTS:probe_qml>)
target_link_libraries(probe PRIVATE Qt5::Core Qt5::Qml)
")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(configure "${CMAKE_COMMAND}" -S "${WORK}/src" -B "${WORK}/build" -G Ninja -DCMAKE_CXX_COMPILER=${CXX})
run(${configure})
run("${CMAKE_COMMAND}" --build "${WORK}/build")
run(${configure})
run("${CMAKE_COMMAND}" --build "${WORK}/build" -- -n -d explain)
if(NOT output MATCHES "no work to do")
  message(FATAL_ERROR "a configure run with nothing changed leaves work to build:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK}")
