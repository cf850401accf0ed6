// The server thread's top level: connect the rig, start the web server, open
// the browser, serve until Quit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/url_launcher.h"
#include "rig.h"
#include "shell/event_channel.h"

namespace tunelink {

// Completes normally, or throws the error (with its causes) that ended it.
// The rig calls and the browser launches block the calling thread; the
// connections are served on a pool of worker threads of its own (one per
// processor, or TUNELINK_WORKER_THREADS), stopped when it ends. `launcher`
// opens the browser (the desktop's default browser unless one is given).
boost::asio::awaitable<void> server_main(std::string server_host, std::uint16_t port, bool secure,
                                         SharedRig shared_rig, EventSender event_sender, bool local_ui,
                                         std::shared_ptr<UrlLauncher> launcher = default_url_launcher());

}  // namespace tunelink
