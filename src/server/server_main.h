// The server thread's top level: connect the rig, start the web server, open
// the browser, serve until Quit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/event_channel.h"
#include "core/rig.h"
#include "platform/url_launcher.h"

namespace tunelink {

// Completes normally, or throws the error (with its causes) that ended it.
// Runs on the server thread's runtime, whose executor also serves every
// connection, the browser opener and the shutdown signal; the rig calls and
// the browser launches block the thread they run on. `launcher` opens the
// browser: the desktop's default browser unless another is given (tests
// give one that records the URLs).
boost::asio::awaitable<void> server_main(std::string server_host, std::uint16_t port, bool secure,
                                         SharedRig shared_rig, EventSender event_sender, bool local_ui,
                                         std::shared_ptr<UrlLauncher> launcher = default_url_launcher());

}  // namespace tunelink
