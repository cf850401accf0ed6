# The local web server: the HTTP framework, the event channel, the "/radio"
# connection, the control routes and the browser opener (tl_server), and the
# server's start-up (tl_app_server).
add_library(tl_server STATIC
  ${CMAKE_SOURCE_DIR}/src/server/http.cpp
  ${CMAKE_SOURCE_DIR}/src/server/websocket.cpp
  ${CMAKE_SOURCE_DIR}/src/server/app_state.cpp
  ${CMAKE_SOURCE_DIR}/src/server/radio.cpp
  ${CMAKE_SOURCE_DIR}/src/server/control.cpp
  ${CMAKE_SOURCE_DIR}/src/server/drain.cpp
  ${CMAKE_SOURCE_DIR}/src/server/browser_opener.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/url_launcher.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/event_channel.cpp)
target_include_directories(tl_server PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tl_server PUBLIC tl_core tl_messages tl_boost fmt::fmt PRIVATE PkgConfig::GTK3 OpenSSL::Crypto
  tl_warnings)
# Beast is most of every server file's compile time.
target_precompile_headers(tl_server PRIVATE
  <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)

add_library(tl_app_server STATIC
  ${CMAKE_SOURCE_DIR}/src/server/start_server.cpp
  ${CMAKE_SOURCE_DIR}/src/server_main.cpp)
target_link_libraries(tl_app_server PUBLIC tl_server tl_spots PRIVATE tl_warnings)
target_precompile_headers(tl_app_server PRIVATE <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)

if(TUNELINK_TESTS)
  tl_add_test(server_tests
    SOURCES
      ${CMAKE_SOURCE_DIR}/tests/server/event_channel_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/server/http_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/server/radio_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/server/control_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/server/drain_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/server/server_main_test.cpp
    LIBS tl_app_server tl_server)
  target_precompile_headers(server_tests PRIVATE
    <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp> <gtest/gtest.h>)
endif()
