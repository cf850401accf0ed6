# The logging facility's costs: a dropped event, a formatted line.
tl_add_bench(log_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/log_bench.cpp LIBS tl_core)
if(TARGET log_bench)
  set_target_properties(log_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
