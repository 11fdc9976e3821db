# Resource trees of the program as object libraries.

# qsten2_resource_library(<target> <entries> [COMPILE_QML]): the entries as one resource tree in an
# object library. The resource file is written only when it changes, so that a new configure run
# does not rebuild it. With COMPILE_QML the documents and scripts are compiled at build time as
# well (they stay in the tree as text): the program does not parse them at start, and a syntax
# error fails the build.
function(qsten2_resource_library target entries)
  cmake_parse_arguments(ARG "COMPILE_QML" "" "" ${ARGN})
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}.qrc.in
       "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/\">\n${entries}  </qresource>\n</RCC>\n")
  configure_file(${CMAKE_CURRENT_BINARY_DIR}/${target}.qrc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.qrc COPYONLY)
  if(ARG_COMPILE_QML)
    find_package(Qt5QuickCompiler REQUIRED)
    # The compiler's setup writes its filtered resource file anew at every configure run, and a
    # file written anew is compiled and linked again though nothing in it changed: an unchanged
    # one gets its earlier time back.
    set(filtered ${CMAKE_CURRENT_BINARY_DIR}/${target}_qmlcache.qrc)
    set(kept ${CMAKE_CURRENT_BINARY_DIR}/${target}_qmlcache.kept)
    file(REMOVE_RECURSE ${kept})
    if(EXISTS ${filtered})
      file(COPY ${filtered} DESTINATION ${kept})  # with its time
    endif()
    qtquick_compiler_add_resources(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}.qrc)
    if(EXISTS ${kept}/${target}_qmlcache.qrc)
      file(READ ${filtered} now)
      file(READ ${kept}/${target}_qmlcache.qrc before)
      if(now STREQUAL before)
        file(COPY ${kept}/${target}_qmlcache.qrc DESTINATION ${CMAKE_CURRENT_BINARY_DIR})
      endif()
    endif()
    file(REMOVE_RECURSE ${kept})
    add_library(${target} OBJECT ${sources})
    target_link_libraries(${target} PUBLIC Qt5::Core Qt5::Qml)
  else()
    qt5_add_resources(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}.qrc)
    add_library(${target} OBJECT ${sources})
    target_link_libraries(${target} PUBLIC Qt5::Core)
  endif()
endfunction()
