# The stand-in remote spot service for development and tests (build/spotservice).
add_executable(spotservice ${CMAKE_SOURCE_DIR}/tools/spotservice/main.cpp)
target_link_libraries(spotservice PRIVATE tl_boost OpenSSL::SSL OpenSSL::Crypto fmt::fmt tl_warnings)
set_target_properties(spotservice PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
