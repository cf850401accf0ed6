// Opening the program's page in the browser: once when the web server has
// started, and again for every OpenBrowser event.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/event_channel.h"
#include "platform/url_launcher.h"

namespace tunelink {

// Logs "Opening browser at: <url>" and launches the local URL; blocks until
// the launcher returns. Throws the launcher's error, wrapped.
void open_browser(std::uint16_t port, UrlLauncher& launcher);

// Opens the page for every OpenBrowser, one after another; ends on Quit.
// A failed launch is logged and ends the task; a closed or lagged receiver
// ends it with an error, silently.
boost::asio::awaitable<void> browser_opener_task(EventReceiver receiver, std::uint16_t port,
                                                 std::shared_ptr<UrlLauncher> launcher);

}  // namespace tunelink
