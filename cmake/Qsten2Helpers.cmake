# Each test process runs a whole GoogleTest suite; QSTEN2_CASE_PROCESSES=ON runs each case in a
# process of its own (names like Suite.Case, for `ctest -R` on one case and for the concurrent cases
# that the ThreadSanitizer run picks by name).
option(QSTEN2_CASE_PROCESSES "Run every test case in a process of its own" OFF)

# qsten2_discover_tests(<target> [SUFFIX <text>] [CASE_PROCESSES <suites...>])
# Registers the cases of a GoogleTest executable with CTest when CTest starts, so that a sanitizer
# build does not run test binaries while building. Every test carries its executable's name as a
# label (ctest -L drive_manager_tests). CASE_PROCESSES names suites whose cases are long enough to
# be spread over the cores one by one. A process still running after 14 minutes prints its stacks,
# a minute before CTest stops it.
function(qsten2_discover_tests target)
  cmake_parse_arguments(ARG "" "SUFFIX" "CASE_PROCESSES" ${ARGN})
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}${ARG_SUFFIX}")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"set(out \"${base}_tests.cmake\")
set(exe \"$<TARGET_FILE:${target}>\")
if(NOT EXISTS \"\${exe}\")
  add_test([==[${target}${ARG_SUFFIX}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS \"\${out}\" OR NOT \"\${out}\" IS_NEWER_THAN \"\${exe}\" OR
   NOT \"\${out}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
   NOT \"\${out}\" IS_NEWER_THAN \"${PROJECT_SOURCE_DIR}/cmake/Qsten2AddTests.cmake\")
  set(EXE \"\${exe}\")
  set(EMULATOR \"${emulator}\")
  set(WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(SUFFIX \"${ARG_SUFFIX}\")
  set(LABEL \"${target}\")
  set(CASE_PROCESSES \"${ARG_CASE_PROCESSES}\")
  set(CASE_MODE ${QSTEN2_CASE_PROCESSES})
  set(OUT \"\${out}\")
  set(TIMEOUT 900)
  set(ENV \"QSTEN2_HANG_DUMP_SECONDS=840\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/Qsten2AddTests.cmake\")
endif()
if(EXISTS \"\${out}\")
  include(\"\${out}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# qsten2_add_test(<name> SOURCES <files...> [LIBS <targets...>] [CASE_PROCESSES <suites...>])
# One GoogleTest executable and its cases (see qsten2_discover_tests).
function(qsten2_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CASE_PROCESSES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qsten2_testsupport qsten2_hangwatch GTest::gtest GTest::gmock
                        qsten2_warnings)
  qsten2_discover_tests(${name} CASE_PROCESSES ${ARG_CASE_PROCESSES})
endfunction()

# Sources of a module are globbed so that several people can add units to one library without
# editing the same list; CONFIGURE_DEPENDS makes a new file show up at the next build.
function(qsten2_glob_sources out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${files} PARENT_SCOPE)
endfunction()
