// Opening the program's page in the browser: once when the web server has
// started, and again for every OpenBrowser event.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/event_channel.h"
#include "platform/url_launcher.h"

namespace tunelink {

// Runs browser launches on a thread of its own, one at a time and in the
// order asked for. A launch waits for the desktop (12-24 ms, or as long as
// the desktop takes); an event loop that made the call itself would serve
// none of its connections meanwhile.
//
//   auto launches = std::make_shared<LaunchThread>(default_url_launcher());
//   co_await launches->launch("http://127.0.0.1:3000");  // throws the launcher's error
class LaunchThread {
 public:
  explicit LaunchThread(std::shared_ptr<UrlLauncher> launcher);
  // Waits for the launch under way, if any; the ones not begun are dropped
  // unanswered.
  ~LaunchThread();
  LaunchThread(const LaunchThread&) = delete;
  LaunchThread& operator=(const LaunchThread&) = delete;

  // Completes on the caller's executor once the launcher has returned;
  // throws what the launcher threw.
  boost::asio::awaitable<void> launch(std::string url);

  // Drops the launches not begun and refuses new ones (they throw at once),
  // then completes once the launch under way, if any, has returned. After
  // it, nothing more is posted to the callers' loops, so they may go.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// Logs "Opening browser at: <url>" and launches the local URL; completes
// when the launcher has returned. Throws the launcher's error, wrapped.
boost::asio::awaitable<void> open_browser(std::uint16_t port, LaunchThread& launches);

// Opens the page for every OpenBrowser, one after another; ends on Quit.
// A failed launch is logged and ends the task; a closed or lagged receiver
// ends it with an error, silently.
boost::asio::awaitable<void> browser_opener_task(EventReceiver receiver, std::uint16_t port,
                                                 std::shared_ptr<LaunchThread> launches);

}  // namespace tunelink
