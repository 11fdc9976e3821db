# qsten2_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest executable; its cases are registered with CTest one by one (discovered when the
# tests run, so that a sanitizer build does not execute test binaries while building).
function(qsten2_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qsten2_testsupport qsten2_hangwatch GTest::gtest GTest::gmock
                        qsten2_warnings)
  # Each case carries its executable's name as a label, so that one suite can be run alone
  # (ctest -L drive_manager_tests).
  # A case still running after 14 minutes prints its stacks, a minute before CTest stops it. The
  # discovery splits every list it is given, so ENVIRONMENT holds exactly one variable.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QSTEN2_HANG_DUMP_SECONDS=840" TIMEOUT 900 LABELS ${name})
endfunction()

# Sources of a module are globbed so that several people can add units to one library without
# editing the same list; CONFIGURE_DEPENDS makes a new file show up at the next build.
function(qsten2_glob_sources out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${files} PARENT_SCOPE)
endfunction()
