add_executable(tunelink ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tunelink PRIVATE tl_core tl_warnings)
set_target_properties(tunelink PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
