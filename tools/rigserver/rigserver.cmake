# The stand-in OmniRig automation server, build/rigserver.
add_executable(rigserver
  ${CMAKE_SOURCE_DIR}/tools/rigserver/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/rigserver/rigctld.cpp
  ${CMAKE_SOURCE_DIR}/tools/rigserver/simulation.cpp)
target_link_libraries(rigserver PRIVATE tl_automation tl_warnings)
set_target_properties(rigserver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
