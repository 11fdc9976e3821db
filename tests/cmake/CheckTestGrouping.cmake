# Runs the grouping script inside a throw-away CTest directory for each made-up listing and
# checks what CTest then offers: names, filters, labels and the failing stand-ins for an
# executable that cannot list its cases or has none.
cmake_minimum_required(VERSION 3.16)

file(REMOVE_RECURSE "${WORK}")
set(failures 0)

function(expect condition message)
  if(NOT ${condition})
    message(SEND_ERROR "${scenario}: ${message}")
  endif()
endfunction()

# Writes a stand-in executable that prints `listing` for --gtest_list_tests and exits with `rc`,
# a CTest directory that includes the grouping script for it, and returns CTest's JSON view.
function(run_scenario name listing rc case_mode case_processes out_json)
  set(dir "${WORK}/${name}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/listing.txt" "${listing}")
  file(WRITE "${dir}/fake_tests" "#!/bin/sh\ncat \"${dir}/listing.txt\"\nexit ${rc}\n")
  file(CHMOD "${dir}/fake_tests" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE "${dir}/CTestTestfile.cmake"
"set(EXE \"${dir}/fake_tests\")
set(EMULATOR \"\")
set(WORKDIR \"${dir}\")
set(SUFFIX \"\")
set(LABEL \"fake_tests\")
set(CASE_PROCESSES \"${case_processes}\")
set(CASE_MODE ${case_mode})
set(OUT \"${dir}/fake_tests_tests.cmake\")
set(TIMEOUT 900)
set(ENV \"A=1\")
include(\"${SCRIPT}\")
if(EXISTS \"\${OUT}\")
  include(\"\${OUT}\")
endif()
")
  execute_process(COMMAND "${CTEST}" --show-only=json-v1 WORKING_DIRECTORY "${dir}"
                  OUTPUT_VARIABLE json ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: ctest could not read the directory: ${errors}")
  endif()
  set(${out_json} "${json}" PARENT_SCOPE)
endfunction()

# Test names, the filter each runs, and whether it fails on purpose or may skip.
function(describe json out)
  string(JSON n LENGTH "${json}" tests)
  set(lines "")
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON name GET "${json}" tests ${i} name)
      string(JSON argc LENGTH "${json}" tests ${i} command)
      math(EXPR a "${argc} - 1")
      string(JSON arg GET "${json}" tests ${i} command ${a})
      set(flags "")
      string(JSON np LENGTH "${json}" tests ${i} properties)
      if(np GREATER 0)
        math(EXPR lp "${np} - 1")
        foreach(p RANGE ${lp})
          string(JSON pname GET "${json}" tests ${i} properties ${p} name)
          string(JSON pvalue GET "${json}" tests ${i} properties ${p} value)
          if(pname STREQUAL "WILL_FAIL" AND pvalue)
            string(APPEND flags " will-fail")
          elseif(pname STREQUAL "SKIP_REGULAR_EXPRESSION")
            string(APPEND flags " may-skip")
          elseif(pname STREQUAL "LABELS")
            string(JSON label GET "${json}" tests ${i} properties ${p} value 0)
            string(APPEND flags " label=${label}")
          endif()
        endforeach()
      endif()
      list(APPEND lines "${name} ${arg}${flags}")
    endforeach()
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(check name listing rc case_mode case_processes)
  set(scenario "${name}")
  run_scenario("${name}" "${listing}" ${rc} "${case_mode}" "${case_processes}" json)
  describe("${json}" got)
  set(want "${ARGN}")
  if(NOT got STREQUAL want)
    string(REPLACE ";" "\n  " got_text "${got}")
    string(REPLACE ";" "\n  " want_text "${want}")
    message(SEND_ERROR "${name}: CTest offers\n  ${got_text}\nbut should offer\n  ${want_text}")
  endif()
endfunction()

set(listing "Running main() from gtest_main.cc
Plain.
  First
  Second
Long.
  One
  DISABLED_Two
DISABLED_Off.
  Any
Rows/Table.
  Case/0  # GetParam() = (1, 2)
  Case/1  # GetParam() = (3, 4)
Typed/0.  # TypeParam = int
  Works
Empty.
")

# A suite per process; the suites named for case processes split by case; disabled cases and
# suites, parameters and type names leave no trace; a suite left with no cases is no test.
check(suites "${listing}" 0 FALSE "Long;Typed"
      "Plain --gtest_filter=Plain.* label=fake_tests"
      "Long.One --gtest_filter=Long.One may-skip label=fake_tests"
      "Rows/Table --gtest_filter=Rows/Table.* label=fake_tests"
      "Typed/0.Works --gtest_filter=Typed/0.Works may-skip label=fake_tests")

# Case mode: every case a process of its own.
check(cases "${listing}" 0 TRUE ""
      "Plain.First --gtest_filter=Plain.First may-skip label=fake_tests"
      "Plain.Second --gtest_filter=Plain.Second may-skip label=fake_tests"
      "Long.One --gtest_filter=Long.One may-skip label=fake_tests"
      "Rows/Table.Case/0 --gtest_filter=Rows/Table.Case/0 may-skip label=fake_tests"
      "Rows/Table.Case/1 --gtest_filter=Rows/Table.Case/1 may-skip label=fake_tests"
      "Typed/0.Works --gtest_filter=Typed/0.Works may-skip label=fake_tests")

# An executable that cannot list its cases, or lists none, becomes a test that fails: a run never
# passes by running nothing.
check(unlisted "${listing}" 3 FALSE "" "fake_tests_NOT_LISTED --gtest_list_tests")
check(nocases "Running main() from gtest_main.cc\nDISABLED_All.\n  Any\n" 0 FALSE ""
      "fake_tests_HAS_NO_CASES --gtest_list_tests will-fail")
