// The spot WebSocket relays: each browser connection to "/submit_spot" or
// "/spots_ws" gets its own connection to the same path on the remote spot
// service, and messages are copied both ways, one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>

#include "server/app_state.h"
#include "server/http.h"
#include "server/websocket.h"

namespace tunelink {

using BrowserWebSocket = ServerWebSocket;

boost::asio::awaitable<void> submit_spot_handler(Exchange& exchange, AppState state);
boost::asio::awaitable<void> spots_ws_handler(Exchange& exchange, AppState state);

// Relays one accepted browser connection to "ws[s]://" + server_host + path.
// Completes after the closing sequence; throws the relay's failure.
boost::asio::awaitable<void> spot_relay(BrowserWebSocket browser, std::string server_host, bool secure,
                                        std::string path);

}  // namespace tunelink
