# Brings copies of the Linguist files up to date with the sources, as i18n_update does, and fails when
# a copy changed: a text the program shows that its Linguist files lack is never offered to translators.
#   cmake -DLUPDATE=<lupdate> -DSOURCE_DIR=<tree> "-DSOURCES=<dirs>" "-DTS_FILES=<files>" -DWORK=<dir> -P CheckLinguistFiles.cmake
cmake_minimum_required(VERSION 3.16)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(copies)
foreach(ts IN LISTS TS_FILES)
  get_filename_component(name "${ts}" NAME)
  configure_file("${ts}" "${WORK}/${name}" COPYONLY)
  list(APPEND copies "${WORK}/${name}")
endforeach()

execute_process(COMMAND "${LUPDATE}" -locations none -no-obsolete ${SOURCES} -ts ${copies}
                WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lupdate failed (${rc}):\n${out}")
endif()

set(stale)
set(difference)
foreach(ts IN LISTS TS_FILES)
  get_filename_component(name "${ts}" NAME)
  file(READ "${ts}" before)
  file(READ "${WORK}/${name}" after)
  if(NOT before STREQUAL after)
    if(NOT stale)
      execute_process(COMMAND diff -u "${ts}" "${WORK}/${name}" OUTPUT_VARIABLE difference)
    endif()
    list(APPEND stale "${name}")
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "Linguist files not up to date with the sources (ninja i18n_update): ${stale}\n"
                      "${difference}")
endif()
file(REMOVE_RECURSE "${WORK}")
