// Building the web server: the HTTP client, the routes, the shared state and
// the listener on 127.0.0.1; then serving until Quit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/event_channel.h"
#include "core/rig.h"
#include "server/drain.h"
#include "server/http.h"

namespace tunelink {

// A bound server, ready to serve: owns the listener, the router, the
// handed-over event sender and the count of open "/radio" pages.
class ServeUntilQuit {
 public:
  ServeUntilQuit(HttpServer server, EventSender event_sender, Drain pages = {});

  // The port the listener is bound to.
  std::uint16_t local_port() const;

 private:
  friend boost::asio::awaitable<void> serve_until_quit(ServeUntilQuit server);
  HttpServer server_;
  EventSender event_sender_;
  Drain pages_;
};

// Registers the routes, builds the state and binds 127.0.0.1:`port`
// (0: a port the system chooses). Connections are spread over `loops`
// (Loops, server/http.h), or all served on the one `loop`. Throws the bind's
// system_error, the HTTP client's or the local folder's error.
ServeUntilQuit start_server(std::string server_host, std::uint16_t port, bool secure, SharedRig shared_rig,
                            EventSender event_sender, bool local_ui, Loops loops);
ServeUntilQuit start_server(std::string server_host, std::uint16_t port, bool secure, SharedRig shared_rig,
                            EventSender event_sender, bool local_ui, boost::asio::any_io_executor loop);

// Subscribes the shutdown signal's receiver, serves, and on Quit shuts down
// gracefully: once every HTTP connection has ended (the "/exit" reply
// written), it waits up to a second more for the "/radio" pages to have
// their CloseMessage written, then ends every connection still open that a
// handler took over (pages that could not end, spot relays). Releases the
// listener, the router and the sender at the end.
boost::asio::awaitable<void> serve_until_quit(ServeUntilQuit server);

}  // namespace tunelink
