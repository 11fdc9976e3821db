# Runs when CTest starts (through the test directory's include file that qsten2_discover_tests
# writes): lists the cases of one GoogleTest executable and registers them with CTest, a whole
# suite per process unless the suite is named in CASE_PROCESSES or CASE_MODE is set.
#
# Starting a sanitized test process costs about a second of CPU (the loader's relocations, the
# sanitizers' start, a display server for window tests), more than most cases themselves: one
# process per suite keeps that cost per suite instead of per case. Suites whose cases are long stay
# one case per process, so that they still spread over the cores and a time-out names the case.
#
# Input variables: EXE, EMULATOR (list), WORKDIR, SUFFIX, LABEL, CASE_PROCESSES (list), CASE_MODE,
# OUT (the file of add_test calls it writes), TIMEOUT, ENV.

execute_process(COMMAND ${EMULATOR} "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  # The run then fails visibly instead of running nothing, and the next run lists again.
  file(REMOVE "${OUT}")
  add_test("${LABEL}_NOT_LISTED" "${EXE}" --gtest_list_tests)
  message(WARNING "${EXE} could not list its cases (${rc}): ${errors}")
  return()
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")
set(count 0)

# One CTest test: `name` runs `filter`.
macro(qsten2_emit name filter skip)
  string(APPEND script "add_test([==[${name}${SUFFIX}]==]")
  foreach(part IN LISTS EMULATOR)
    string(APPEND script " [==[${part}]==]")
  endforeach()
  string(APPEND script " [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}${SUFFIX}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
                       " TIMEOUT ${TIMEOUT} LABELS [==[${LABEL}]==] ENVIRONMENT [==[${ENV}]==]")
  if("${skip}" STREQUAL "TRUE")
    # A case that skips itself shows as skipped; a suite passes when its cases pass or skip.
    string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND script ")\n")
  math(EXPR count "${count} + 1")
endmacro()

set(suite_cases 0)
macro(qsten2_close_suite)
  if(NOT suite STREQUAL "" AND suite_cases GREATER 0 AND NOT per_case)
    qsten2_emit("${suite}" "${suite}.*" FALSE)
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^Running main")
    continue()
  endif()
  # Comments after a name carry a parameter or type, never part of the name.
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line MATCHES "^  +(.*)$")
    set(name "${CMAKE_MATCH_1}")
    if(suite STREQUAL "" OR name MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_|/DISABLED_")
      continue()
    endif()
    math(EXPR suite_cases "${suite_cases} + 1")
    if(per_case)
      qsten2_emit("${suite}.${name}" "${suite}.${name}" TRUE)
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    qsten2_close_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(suite_cases 0)
    # Typed suites carry an index (Suite/0), parameterised ones a prefix (Prefix/Suite), typed
    # parameterised ones both (Prefix/Suite/0): the plain name decides.
    string(REGEX REPLACE "/[0-9]+$" "" plain "${suite}")
    string(REGEX REPLACE "^[^/]*/" "" plain "${plain}")
    set(per_case FALSE)
    list(FIND CASE_PROCESSES "${plain}" named)
    if(CASE_MODE OR named GREATER -1)
      set(per_case TRUE)
    endif()
  endif()
endforeach()
qsten2_close_suite()

if(count EQUAL 0)
  string(APPEND script "add_test([==[${LABEL}_HAS_NO_CASES]==] [==[${EXE}]==] --gtest_list_tests)\n"
                       "set_tests_properties([==[${LABEL}_HAS_NO_CASES]==] PROPERTIES WILL_FAIL TRUE)\n")
endif()
file(WRITE "${OUT}" "${script}")
