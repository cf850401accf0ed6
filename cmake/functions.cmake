# tl_add_test(NAME SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable; its cases are registered with CTest one by one.
function(tl_add_test name)
  if(NOT TUNELINK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  set_property(GLOBAL APPEND PROPERTY TL_BENCHMARKS ${name})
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
