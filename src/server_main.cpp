/*
 * Runs the program's server side. It initialises the radio; on failure it points the browser at an
 * error page and sends Quit. Otherwise it builds the server on a thread pool, opens the browser at
 * the bound port, starts the task that reopens it, and serves until Quit before stopping the pool.
 */
#include "server_main.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "errors.h"
#include "platform/log.h"
#include "server/browser_opener.h"
#include "server/start_server.h"

namespace tunelink {

namespace asio = boost::asio;

namespace {

std::size_t worker_count() {
  // The variable counts only if it is a whole decimal number from 1 to 1024: "8" gives 8, while
  // "8x" or "0" falls back to the core count.
  if (const char* text = std::getenv("TUNELINK_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 1024) return value;
  }
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0 when it cannot tell, hence at least one thread.
  return cores > 0 ? cores : 1;
}

}  // namespace

asio::awaitable<void> server_main(std::string server_host, std::uint16_t port, bool secure,
                                  SharedRig shared_rig, EventSender event_sender, bool local_ui,
                                  std::shared_ptr<UrlLauncher> launcher) {
  TL_INFO(log::target::main, "Initializing {} radio", shared_rig.rig_name());
  shared_rig.init_rig();
  if (!shared_rig.is_initialized()) {
    TL_ERROR(log::target::main, "Radio initialization failed, OmniRig may not be installed. Exiting...");
    std::exception_ptr launch_error;
    try {
      launcher->launch(fmt::format("http{}://{}/omnirig-error", secure ? "s" : "", server_host));
    } catch (...) {
      launch_error = std::current_exception();
    }
    // The program ends on this path even when the page could not be shown.
    bool sent = event_sender.send(AppEvent::Quit);
    // A launch failure is rethrown only after Quit has been sent.
    if (launch_error) std::rethrow_exception(launch_error);
    if (!sent) throw Error("Cannot send Quit: the event channel has no receiver");
    co_return;
  }
  TL_INFO(log::target::main, "Radio initialized successfully");

  // Subscribed before event_sender is moved into start_server.
  EventReceiver opener_receiver = event_sender.subscribe();
  // Declared first so that it outlives everything that runs on it.
  asio::thread_pool workers(worker_count());
  ServeUntilQuit server = start_server(std::move(server_host), port, secure, std::move(shared_rig),
                                       std::move(event_sender), local_ui, workers.get_executor());
  // With port 0 the system picks the port, so the real one is read back from the listener.
  std::uint16_t bound_port = server.local_port();
  open_browser(bound_port, *launcher);
  asio::co_spawn(workers, browser_opener_task(std::move(opener_receiver), bound_port, launcher),
                 asio::detached);
  TL_INFO(log::target::main, "Running webapp");
  co_await serve_until_quit(std::move(server));
  // Stops the pool once serving is over, dropping any work still queued such as the opener task,
  // and joins its threads before the pool is destroyed.
  workers.stop();
  workers.join();
}

}  // namespace tunelink
