# 1,000 "/radio" pages on two worker threads: delay, CPU and memory figures.
tl_add_bench(radio_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/radio_bench.cpp LIBS tl_app_server tl_server)
if(TARGET radio_bench)
  set_target_properties(radio_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
