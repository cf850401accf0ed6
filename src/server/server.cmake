# The local web server: the HTTP framework, the event channel, the "/radio"
# connection, the control routes and the browser opener (tl_server), and the
# server's start-up (tl_app_server).
add_library(tl_server STATIC
  ${CMAKE_SOURCE_DIR}/src/server/http.cpp
  ${CMAKE_SOURCE_DIR}/src/server/app_state.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/event_channel.cpp)
target_include_directories(tl_server PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tl_server PUBLIC tl_core tl_boost fmt::fmt PRIVATE tl_warnings)
# Beast is most of every server file's compile time.
target_precompile_headers(tl_server PRIVATE
  <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
