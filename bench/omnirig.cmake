# One get_state through the stand-in OmniRig server against bare round trips.
tl_add_bench(omnirig_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/omnirig_bench.cpp LIBS tl_omnirig tl_automation)
if(TARGET omnirig_bench)
  target_compile_definitions(omnirig_bench PRIVATE TUNELINK_RIGSERVER_PATH="$<TARGET_FILE:rigserver>")
  add_dependencies(omnirig_bench rigserver)
  set_target_properties(omnirig_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

# One get_state through rigserver's rigctld back end against the bare rigctld
# commands it sends.
tl_add_bench(omnirig_rigctld_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/omnirig_rigctld_bench.cpp
  LIBS tl_omnirig tl_automation)
if(TARGET omnirig_rigctld_bench)
  target_compile_definitions(omnirig_rigctld_bench PRIVATE TUNELINK_RIGSERVER_PATH="$<TARGET_FILE:rigserver>")
  add_dependencies(omnirig_rigctld_bench rigserver)
  set_target_properties(omnirig_rigctld_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
