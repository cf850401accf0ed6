# tl_precompile_beast(TARGET [GTEST])
# Precompiled Asio and Beast headers (and GoogleTest's) for a target, unless
# TUNELINK_PCH is off.
function(tl_precompile_beast target)
  if(NOT TUNELINK_PCH)
    return()
  endif()
  set(headers <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
  if("GTEST" IN_LIST ARGN)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# tl_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds] [SINGLE_THREADED])
# One GoogleTest executable; its cases are registered with CTest one by one.
# They carry the label "threads" (the ThreadSanitizer pass runs those, and
# builds the target threaded_tests for them) unless the executable is
# SINGLE_THREADED: no case in it starts a thread.
function(tl_add_test name)
  if(NOT TUNELINK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SINGLE_THREADED" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SINGLE_THREADED)
    list(APPEND T_LABELS threads)
    set_property(GLOBAL APPEND PROPERTY TL_THREADED_TESTS ${name})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tl_test_fixtures ${T_LIBS} GTest::gtest_main tl_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # gtest_discover_tests splits list values, so the cases get one variable;
  # tests that need the source folder take it from a compile definition.
  set(env "TUNELINK_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "${env}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  endif()
endfunction()

# tl_add_bench(NAME SOURCES ... LIBS ...)
function(tl_add_bench name)
  if(NOT TUNELINK_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark tl_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tl_add_script_bench(NAME SCRIPT)
# A benchmark written as a Python script: bench/NAME runs SCRIPT with the
# build and source folders in its environment.
function(tl_add_script_bench name script)
  if(NOT TUNELINK_BENCH)
    return()
  endif()
  find_program(TL_PYTHON3 python3 REQUIRED)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench/${name} CONTENT
"#!/bin/sh
TUNELINK_BUILD_DIR='${CMAKE_BINARY_DIR}' TUNELINK_SOURCE_DIR='${CMAKE_SOURCE_DIR}' exec '${TL_PYTHON3}' '${script}'
")
  file(CHMOD ${CMAKE_BINARY_DIR}/bench/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# tl_add_e2e_test(NAME COMMAND cmd... [WORKING_DIRECTORY dir]
#                 [ENVIRONMENT var=value...] [TIMEOUT seconds] [LABELS ...])
# An end-to-end test of the real program (label e2e, and LABELS), run by
# tests/e2e/isolated in a network namespace of its own where this machine
# allows one, so the program's fixed ports never meet another test's; where
# it does not, the end-to-end tests take one lock and run one at a time.
# Every process it starts carries TUNELINK_E2E_TAG (the build folder and the
# test), and the e2e run ends with e2e.no_survivors, which fails when one of
# them is still alive.
function(tl_add_e2e_test name)
  cmake_parse_arguments(E "" "WORKING_DIRECTORY;TIMEOUT" "COMMAND;ENVIRONMENT;LABELS" ${ARGN})
  find_program(TL_PYTHON3 python3 REQUIRED)
  get_property(checked GLOBAL PROPERTY TL_E2E_CHECKED)
  if(NOT checked)
    set_property(GLOBAL PROPERTY TL_E2E_CHECKED TRUE)
    execute_process(COMMAND unshare -n sh -c "ip link set lo up"
                    RESULT_VARIABLE netns_failed OUTPUT_QUIET ERROR_QUIET)
    if(netns_failed EQUAL 0)
      set_property(GLOBAL PROPERTY TL_E2E_NETNS TRUE)
    else()
      message(STATUS "End-to-end tests: no network namespaces here, they run one at a time")
      set_property(GLOBAL PROPERTY TL_E2E_NETNS FALSE)
    endif()
    add_test(NAME e2e.no_survivors COMMAND ${TL_PYTHON3} no_survivors.py
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e/shell)
    set_tests_properties(e2e.no_survivors PROPERTIES LABELS e2e TIMEOUT 60
      FIXTURES_CLEANUP tl_e2e_processes ENVIRONMENT "TUNELINK_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
  get_property(netns GLOBAL PROPERTY TL_E2E_NETNS)
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 180)
  endif()
  if(NOT E_WORKING_DIRECTORY)
    set(E_WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  endif()
  file(REAL_PATH ${CMAKE_BINARY_DIR} build_dir)
  set(env ${E_ENVIRONMENT} "TUNELINK_BUILD_DIR=${CMAKE_BINARY_DIR}" "TUNELINK_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      "TUNELINK_E2E_TAG=${build_dir}:${name}")
  if(netns)
    list(APPEND env "TUNELINK_E2E_EXPECT_NAMESPACE=1")
  endif()
  set(labels e2e ${E_LABELS})
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/isolated ${E_COMMAND}
    WORKING_DIRECTORY ${E_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${E_TIMEOUT}
    FIXTURES_REQUIRED tl_e2e_processes ENVIRONMENT "${env}")
  if(NOT netns)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK tunelink_fixed_ports)
  endif()
endfunction()
