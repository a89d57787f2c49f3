# Test registration: each package adds its *_test.cc files to its program's
# single test binary, which is assembled once every package is known.
function(kestov_add_tests program)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  # A test file still being written elsewhere in a shared tree must not stop
  # everyone else's configure; it is named loudly instead.
  foreach(src IN LISTS ARG_SOURCES)
    if(NOT EXISTS ${src})
      message(WARNING "skipping missing test source ${src}")
      list(REMOVE_ITEM ARG_SOURCES ${src})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KESTOV_TEST_PROGRAMS ${program})
  set_property(GLOBAL APPEND PROPERTY KESTOV_${program}_TEST_SOURCES ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KESTOV_${program}_TEST_LIBS ${ARG_LIBS})
  # Programs the tests run (built whenever the test binary is).
  set_property(GLOBAL APPEND PROPERTY KESTOV_${program}_TEST_DEPS ${ARG_DEPENDS})
endfunction()

function(kestov_finish_tests)
  get_property(programs GLOBAL PROPERTY KESTOV_TEST_PROGRAMS)
  if(NOT programs)
    return()
  endif()
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    get_property(sources GLOBAL PROPERTY KESTOV_${program}_TEST_SOURCES)
    get_property(libs GLOBAL PROPERTY KESTOV_${program}_TEST_LIBS)
    get_property(deps GLOBAL PROPERTY KESTOV_${program}_TEST_DEPS)
    list(REMOVE_DUPLICATES libs)
    add_executable(${program}_tests ${sources})
    if(deps)
      add_dependencies(${program}_tests ${deps})
    endif()
    target_link_libraries(${program}_tests PRIVATE ${libs} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${program}_tests PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <memory> <filesystem>)
    gtest_discover_tests(${program}_tests
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES ENVIRONMENT "KESTOV_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
