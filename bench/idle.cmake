# The idle running copy's processor time and memory (a script that prints
# its figures), run by scripts/bench.
if(TUNELINK_BENCH)
  find_program(TL_PYTHON3 python3 REQUIRED)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench/idle_bench CONTENT
"#!/bin/sh
TUNELINK_BUILD_DIR='${CMAKE_BINARY_DIR}' TUNELINK_SOURCE_DIR='${CMAKE_SOURCE_DIR}' exec '${TL_PYTHON3}' '${CMAKE_SOURCE_DIR}/bench/idle_bench.py'
")
  file(CHMOD ${CMAKE_BINARY_DIR}/bench/idle_bench PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
