// The browser's rig connection on "/radio": greets the page, pushes the
// rig's status whenever it changes (polling every 500 ms), answers the
// application events, and carries out the page's commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/event_channel.h"
#include "core/rig.h"
#include "server/app_state.h"
#include "server/drain.h"
#include "server/http.h"
#include "server/websocket.h"

namespace tunelink {

using RadioWebSocket = ServerWebSocket;

// The route's handler: refuses other sites' pages (403), subscribes the
// connection's receiver, takes the connection over and starts its task. The
// task holds a place in `drain` until the connection has ended, its last
// message written and its side of the socket shut, so that a graceful
// shutdown can wait for the pages' CloseMessage.
boost::asio::awaitable<void> radio_ws_handler(Exchange& exchange, AppState state, Drain drain = {});

// Whether `khz` lies outside the three lower-sideband bands 1800-2000,
// 3500-4000 and 7000-7300 (bounds included; NaN is upper).
bool is_upper_sideband(float khz);

// khz * 1000 in single precision, truncated to hertz with saturation.
std::uint32_t khz_to_hz(float khz);

// A payload as a byte-string literal: b"\x01A".
std::string debug_bytes(std::string_view bytes);

}  // namespace tunelink
