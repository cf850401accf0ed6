#include "server/server_main.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/errors.h"
#include "core/log.h"
#include "server/browser_opener.h"
#include "server/start_server.h"

namespace tunelink {

namespace asio = boost::asio;

asio::awaitable<void> server_main(std::string server_host, std::uint16_t port, bool secure,
                                  SharedRig shared_rig, EventSender event_sender, bool local_ui,
                                  std::shared_ptr<UrlLauncher> launcher, Loops loops) {
  // Every launch runs on this thread, so the loop goes on serving meanwhile.
  auto launches = std::make_shared<LaunchThread>(std::move(launcher));
  TL_INFO(log::target::main, "Initializing {} radio", shared_rig.rig_name());
  shared_rig.init_rig();
  if (!shared_rig.is_initialized()) {
    TL_ERROR(log::target::main, "Radio initialization failed, OmniRig may not be installed. Exiting...");
    std::exception_ptr launch_error;
    try {
      auto launching =
          launches->launch(fmt::format("http{}://{}/omnirig-error", secure ? "s" : "", server_host));
      co_await std::move(launching);
    } catch (...) {
      launch_error = std::current_exception();
    }
    // The program ends on this path even when the page could not be shown.
    bool sent = event_sender.send(AppEvent::Quit);
    if (launch_error) std::rethrow_exception(launch_error);
    if (!sent) throw Error("Cannot send Quit: the event channel has no receiver");
    co_return;
  }
  TL_INFO(log::target::main, "Radio initialized successfully");

  EventReceiver opener_receiver = event_sender.subscribe();
  // The server's own loop is the one this runs on.
  asio::any_io_executor own_loop = co_await asio::this_coro::executor;
  std::erase(loops, own_loop);
  loops.insert(loops.begin(), own_loop);
  ServeUntilQuit server = start_server(std::move(server_host), port, secure, std::move(shared_rig),
                                       std::move(event_sender), local_ui, std::move(loops));
  std::uint16_t bound_port = server.local_port();
  auto opening = open_browser(bound_port, *launches);
  co_await std::move(opening);
  asio::co_spawn(own_loop, browser_opener_task(std::move(opener_receiver), bound_port, launches),
                 asio::detached);
  TL_INFO(log::target::main, "Running webapp");
  std::exception_ptr failure;
  try {
    auto serving = serve_until_quit(std::move(server));
    co_await std::move(serving);
  } catch (...) {
    failure = std::current_exception();
  }
  // The loops stop once this ends: no launch may be left to report to them.
  auto stopping = launches->stop();
  co_await std::move(stopping);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tunelink
