# Helpers for the project's tests: GoogleTest executables registered with CTest under a label.
find_package(GTest REQUIRED)
include(GoogleTest)

# nsh_test(NAME LABEL SOURCES... [DEPS ...]): one test executable; every test case becomes a
# CTest test carrying LABEL (unit, system or gui). A gui test runs on an X display of its own
# (tests/support/own-display).
function(nsh_test name label)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nsh_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  nsh_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(label STREQUAL "gui")
    # Each GUI test runs on a display of its own, so that they can run side by side.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/own-display)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, in name order.
function(nsh_add_test_folders)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      list(FIND ARG_EXCLUDE ${child} excluded)
      if(excluded EQUAL -1)
        add_subdirectory(${child})
      endif()
    endif()
  endforeach()
endfunction()
