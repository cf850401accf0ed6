#include "server/browser_opener.h"

#include <fmt/format.h>

#include "core/errors.h"
#include "core/log.h"

namespace tunelink {

namespace {

// "http://127.0.0.1:" and the port.
std::string local_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace

void open_browser(std::uint16_t port, UrlLauncher& launcher) {
  std::string url = local_url(port);
  TL_INFO(log::target::main, "Opening browser at: {}", url);
  try {
    launcher.launch(url);
  } catch (...) {
    rethrow_with_context(fmt::format("Failed to open the browser at {}", url));
  }
}

boost::asio::awaitable<void> browser_opener_task(EventReceiver receiver, std::uint16_t port,
                                                 std::shared_ptr<UrlLauncher> launcher) {
  while (true) {
    RecvResult received = co_await receiver.async_recv();
    switch (received.kind) {
      case RecvResult::Kind::Event:
        if (received.event == AppEvent::Quit) co_return;
        try {
          open_browser(port, *launcher);
        } catch (const std::exception& error) {
          std::string text;
          for (const auto& part : error_chain(error)) text += (text.empty() ? "" : ": ") + part;
          TL_ERROR(log::target::main, "Browser opener stopped: {}", text);
          co_return;
        }
        break;
      case RecvResult::Kind::Lagged:
        throw Error(fmt::format("The browser opener lagged behind by {} events", received.lagged));
      case RecvResult::Kind::Closed: throw Error("The event channel is closed");
    }
  }
}

}  // namespace tunelink
