tl_add_bench(messages_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/messages_bench.cpp LIBS tl_messages)
if(TARGET messages_bench)
  set_target_properties(messages_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
