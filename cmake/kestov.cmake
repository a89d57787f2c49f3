# Test registration: each package adds its *_test.cc files to its program's
# single test binary, which is assembled once every package is known.
function(kestov_add_tests program)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  # A test that is listed but missing would silently not run.
  foreach(src IN LISTS ARG_SOURCES)
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "test source ${src} is listed but missing")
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
  # One precompiled header serves every test binary. Test code is compiled
  # without optimisation in every build: it runs for seconds, it builds for
  # minutes, and the code it tests keeps the build's own flags (under the
  # sanitizers too, which check unoptimised code as well).
  set(test_pch_headers <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
      <fmt/format.h> <string> <vector> <memory> <filesystem>
      ${CMAKE_SOURCE_DIR}/base/context.h ${CMAKE_SOURCE_DIR}/base/json/json.h)
  # -pthread everywhere: some libraries bring it (defining _REENTRANT), and one
  # precompiled header needs the same macros in every user.
  set(test_opt -O0 -pthread)
  # A program's tests share a process, a shard of them per ctest test (about
  # four test files' worth): starting a test binary costs about 0.1 CPU-s, a
  # whole second test run's worth over a thousand tests. Each test sets up
  # what it needs (its log file, its network namespace), so any of them may
  # share a process with any other.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_pch.cc CONTENT "")
  add_library(kestov_test_pch OBJECT ${CMAKE_BINARY_DIR}/generated/test_pch.cc)
  target_link_libraries(kestov_test_pch PRIVATE
    GTest::gmock GTest::gtest nlohmann_json::nlohmann_json fmt::fmt)
  target_compile_options(kestov_test_pch PRIVATE ${test_opt})
  target_precompile_headers(kestov_test_pch PRIVATE ${test_pch_headers})
  foreach(program IN LISTS programs)
    get_property(sources GLOBAL PROPERTY KESTOV_${program}_TEST_SOURCES)
    get_property(libs GLOBAL PROPERTY KESTOV_${program}_TEST_LIBS)
    get_property(deps GLOBAL PROPERTY KESTOV_${program}_TEST_DEPS)
    list(REMOVE_DUPLICATES libs)
    add_executable(${program}_tests ${sources})
    # Test files share most of their instantiations (gtest, the JSON library,
    # the test doubles): batches four times the usual size compile a test
    # binary in about 30% less CPU; beyond that a batch's memory grows faster
    # than the time it saves.
    set_target_properties(${program}_tests PROPERTIES UNITY_BUILD_BATCH_SIZE 64)
    if(deps)
      add_dependencies(${program}_tests ${deps})
    endif()
    target_link_libraries(${program}_tests PRIVATE ${libs} testing_main
      nlohmann_json::nlohmann_json fmt::fmt)
    target_compile_options(${program}_tests PRIVATE ${test_opt})
    target_precompile_headers(${program}_tests REUSE_FROM kestov_test_pch)
    list(LENGTH sources nfiles)
    math(EXPR shards "(${nfiles} + 3) / 4")
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${program}_tests.shard${i}of${shards}
               COMMAND ${program}_tests --gtest_brief=1
               WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
      set_tests_properties(${program}_tests.shard${i}of${shards} PROPERTIES
        ENVIRONMENT "KESTOV_BUILD_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endforeach()
endfunction()

# Fuzz targets: <name>_fuzz is built from a package's *_fuzz.cc (a
# LLVMFuzzerTestOneInput) with the in-tree driver, and ctest replays its
# checked-in corpus fuzz/corpus/<name> (label "fuzz"). The target fuzz_replay
# builds every one of them and nothing else; scripts/fuzz runs afl-fuzz on them
# (KESTOV_FUZZ_AFL: AFL++'s driver instead of ours).
function(kestov_add_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no corpus ${corpus}")
  endif()
  add_executable(${name}_fuzz ${ARG_SOURCES})
  if(KESTOV_FUZZ_AFL)
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS} base_fuzz_afl
                          ${AFL_RUNTIME} ${AFL_DRIVER})
  else()
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS} base_fuzz_main)
  endif()
  add_test(NAME FuzzReplay.${name} COMMAND ${name}_fuzz ${corpus})
  set_tests_properties(FuzzReplay.${name} PROPERTIES LABELS fuzz)
  set_property(GLOBAL APPEND PROPERTY KESTOV_FUZZ_TARGETS ${name}_fuzz)
endfunction()

function(kestov_finish_fuzz)
  get_property(targets GLOBAL PROPERTY KESTOV_FUZZ_TARGETS)
  add_custom_target(fuzz_replay)
  if(targets)
    add_dependencies(fuzz_replay ${targets})
  endif()
endfunction()

# Every target's folder, sources and direct link libraries, for the layer
# check (scripts/check-layers), written at configure time.
function(kestov_write_targets)
  set(lines "")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
        set(sources "")
      elseif(type MATCHES "LIBRARY|EXECUTABLE")
        get_target_property(links ${t} LINK_LIBRARIES)
        get_target_property(sources ${t} SOURCES)
      else()
        continue()
      endif()
      if(NOT links)
        set(links "")
      endif()
      if(NOT sources)
        set(sources "")
      endif()
      get_target_property(src_dir ${t} SOURCE_DIR)
      string(APPEND lines "${t}|${type}|${src_dir}|${sources}|${links}\n")
    endforeach()
  endwhile()
  file(WRITE ${CMAKE_BINARY_DIR}/kestov_targets.txt "${lines}")
endfunction()

# Package groups: the libraries of one program's own packages compile together,
# in batches that span packages. Small packages each compiled the same JSON,
# fmt and standard library instantiations on their own; across packages the
# compile takes 40-60% less CPU. Each package keeps its target, its links and
# its place in LAYERS (checked from what the packages declare); its target
# becomes an empty archive linking the group's. Packages with compile options
# of their own, test helpers and those marked KESTOV_APART stay apart.
# FUZZ groups only the packages that the fuzz targets link (the fuzz presets,
# which build nothing else); OFF compiles each package apart.
set(KESTOV_GROUP_PACKAGES ON CACHE STRING "Packages compiled in shared batches: ON, FUZZ or OFF")
set_property(CACHE KESTOV_GROUP_PACKAGES PROPERTY STRINGS ON FUZZ OFF)

# The targets that `targets` link, directly or not.
function(kestov_link_closure out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(kestov_group_packages)
  if(NOT KESTOV_GROUP_PACKAGES OR NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(wanted "")
  if(KESTOV_GROUP_PACKAGES STREQUAL "FUZZ")
    get_property(fuzz_targets GLOBAL PROPERTY KESTOV_FUZZ_TARGETS)
    kestov_link_closure(wanted ${fuzz_targets})
  endif()
  set(stub ${CMAKE_BINARY_DIR}/generated/grouped_package.cc)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Its code is compiled in its group.\n")
  # What every target gets from the top directory; a package with more stays apart.
  get_property(common_opts DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  foreach(root IN ITEMS halvorn cloudsdk corbith tamsen plexor)
    set(members "")
    set(group_defs "")
    get_property(dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
    list(FILTER dirs INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${root}/")
    foreach(dir IN LISTS dirs)
      get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t IN LISTS targets)
        get_target_property(type ${t} TYPE)
        get_target_property(opts ${t} COMPILE_OPTIONS)
        get_target_property(apart ${t} KESTOV_APART)
        if(NOT type STREQUAL "STATIC_LIBRARY" OR NOT "${opts}" STREQUAL "${common_opts}"
           OR t MATCHES "test" OR apart)
          continue()
        endif()
        if(KESTOV_GROUP_PACKAGES STREQUAL "FUZZ" AND NOT t IN_LIST wanted)
          continue()
        endif()
        # A package's own definitions (NAME=value) hold for the whole group, so
        # one that names a macro of another member differently stays apart.
        get_target_property(defs ${t} COMPILE_DEFINITIONS)
        set(clash FALSE)
        if(defs)
          foreach(def IN LISTS defs)
            string(REGEX REPLACE "=.*" "" name "${def}")
            foreach(other IN LISTS group_defs)
              string(REGEX REPLACE "=.*" "" other_name "${other}")
              if(name STREQUAL other_name AND NOT def STREQUAL other)
                set(clash TRUE)
              endif()
            endforeach()
          endforeach()
          if(clash)
            continue()
          endif()
          list(APPEND group_defs ${defs})
        endif()
        list(APPEND members ${t})
      endforeach()
    endforeach()
    list(LENGTH members n)
    if(n LESS 2)
      continue()
    endif()
    set(group ${root}_packages)
    add_library(${group} STATIC)
    set_target_properties(${group} PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
    list(REMOVE_DUPLICATES group_defs)
    target_compile_definitions(${group} PRIVATE ${group_defs})
    foreach(t IN LISTS members)
      get_target_property(dir ${t} SOURCE_DIR)
      get_target_property(sources ${t} SOURCES)
      foreach(src IN LISTS sources)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
        target_sources(${group} PRIVATE ${src})
      endforeach()
      get_target_property(links ${t} LINK_LIBRARIES)
      foreach(link IN LISTS links)
        if(NOT link IN_LIST members)
          target_link_libraries(${group} PRIVATE ${link})
        endif()
      endforeach()
      set_property(TARGET ${t} PROPERTY SOURCES ${stub})
      target_link_libraries(${t} PUBLIC ${group})
    endforeach()
  endforeach()
endfunction()
