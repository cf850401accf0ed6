// The server thread's top level: connect the rig, start the web server, open
// the browser, serve until Quit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "rig.h"
#include "shell/event_channel.h"

namespace tunelink {

// Completes normally, or throws the error (with its causes) that ended it.
boost::asio::awaitable<void> server_main(std::string server_host, std::uint16_t port, bool secure,
                                         SharedRig shared_rig, EventSender event_sender, bool local_ui);

}  // namespace tunelink
