# The remote side of the local web server: the page proxy over libcurl, the
# local web application folder, and the spot WebSocket relays.
add_library(tl_spots STATIC
  ${CMAKE_SOURCE_DIR}/src/server/http_client.cpp
  ${CMAKE_SOURCE_DIR}/src/server/proxy.cpp
  ${CMAKE_SOURCE_DIR}/src/server/relay.cpp
  ${CMAKE_SOURCE_DIR}/src/server/spot_routes.cpp
  ${CMAKE_SOURCE_DIR}/src/server/static_files.cpp
  ${CMAKE_SOURCE_DIR}/src/server/ui_dist.cpp
  ${CMAKE_SOURCE_DIR}/src/utils.cpp)
target_include_directories(tl_spots PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tl_spots PUBLIC tl_server tl_core tl_boost CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  fmt::fmt PRIVATE tl_warnings)
target_precompile_headers(tl_spots PRIVATE
  <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)

if(TUNELINK_TESTS)
  tl_add_test(spots_tests
    SOURCES
      ${CMAKE_SOURCE_DIR}/tests/spots/spots_harness.cpp
      ${CMAKE_SOURCE_DIR}/tests/spots/proxy_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/spots/static_files_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/spots/relay_test.cpp
    LIBS tl_app_server tl_spots tl_server
    TIMEOUT 300)
  add_dependencies(spots_tests spotservice)
  target_precompile_headers(spots_tests PRIVATE
    <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp> <gtest/gtest.h>)
endif()
