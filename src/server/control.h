// The control routes "/open" and "/exit", by which another process (a
// second start) asks the running copy to show its page or to quit, and the
// shutdown signal that makes the web server drain on Quit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/event_channel.h"
#include "server/app_state.h"
#include "server/http.h"

namespace tunelink {

// POST "/open": sends OpenBrowser; 200 with an empty body whatever the send
// found. Other sites' pages get 403 and nothing is sent.
boost::asio::awaitable<void> open_handler(Exchange& exchange, AppState state);

// POST "/exit": sends Quit, answered the same way.
boost::asio::awaitable<void> exit_handler(Exchange& exchange, AppState state);

// Completes on Quit, when the channel closes, or when this receiver lagged
// and lost a Quit; OpenBrowser, and a lag that lost none, are ignored.
boost::asio::awaitable<void> shutdown_signal(EventReceiver receiver);

}  // namespace tunelink
