// The spot WebSocket relays: each browser connection to "/submit_spot" or
// "/spots_ws" gets its own connection to the same path on the remote spot
// service, and messages are copied both ways, one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>

#include "server/app_state.h"
#include "server/http.h"
#include "server/websocket.h"

namespace tunelink {

using BrowserWebSocket = ServerWebSocket;

// The TLS client settings that every relay of a server shares, made once:
// peers are checked against the system's trust store (or SSL_CERT_FILE and
// SSL_CERT_DIR when set, as they are when this is called) and the host name.
std::shared_ptr<boost::asio::ssl::context> make_relay_tls();

boost::asio::awaitable<void> submit_spot_handler(Exchange& exchange, AppState state,
                                                 std::shared_ptr<boost::asio::ssl::context> tls);
boost::asio::awaitable<void> spots_ws_handler(Exchange& exchange, AppState state,
                                              std::shared_ptr<boost::asio::ssl::context> tls);

// Relays one accepted browser connection to "ws[s]://" + server_host + path,
// the remote connection on the browser connection's executor (`tls` for
// "wss"). Completes after the closing sequence; throws the relay's failure.
boost::asio::awaitable<void> spot_relay(BrowserWebSocket browser, std::string server_host, bool secure,
                                        std::string path, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace tunelink
