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
  target_compile_definitions(spots_tests PRIVATE TL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TL_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  target_precompile_headers(spots_tests PRIVATE
    <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp> <gtest/gtest.h>)
endif()

# End-to-end: the real program pointed at the stand-in on loopback (the host
# is built in), loaded in headless Chromium.
set(TL_SPOTS_E2E_PORT 47443)
if(COMMAND tl_add_tunelink_executable)
  tl_add_tunelink_executable(tunelink_spots_e2e "localhost:${TL_SPOTS_E2E_PORT}")
  find_program(TL_NODE node)
  if(TUNELINK_TESTS AND TL_NODE)
    tl_add_e2e_test(e2e_browser.page COMMAND ${TL_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/browser/page_test.mjs
      PORTS 3002 spots_e2e
      ENVIRONMENT "TUNELINK_E2E_BINARY=tunelink_spots_e2e" "TUNELINK_SPOT_PORT=${TL_SPOTS_E2E_PORT}")
  endif()
endif()
