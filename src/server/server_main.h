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
#include "server/http.h"

namespace tunelink {

// Completes normally, or throws the error (with its causes) that ended it.
// Runs on one of the runtime's event loops, `loops` (the loop it runs on
// when empty): the browser opener and the shutdown run on that loop too,
// and the connections are spread over all of them. The start-up's rig
// calls block the loop they run on; the browser launches run on a thread of
// their own, one after another, and block no loop. `launcher` opens the
// browser: the desktop's default browser unless another is given (tests
// give one that records the URLs).
boost::asio::awaitable<void> server_main(std::string server_host, std::uint16_t port, bool secure,
                                         SharedRig shared_rig, EventSender event_sender, bool local_ui,
                                         std::shared_ptr<UrlLauncher> launcher = default_url_launcher(),
                                         Loops loops = {});

}  // namespace tunelink
