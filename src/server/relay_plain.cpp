// The relay over a plain "ws" connection to the remote spot service.
#include "server/relay_core.h"

namespace tunelink::relay_detail {

namespace {

struct PlainRemote {
  using WebSocket = websocket::stream<FrameStream<beast::tcp_stream>>;

  static WebSocket make(const asio::any_io_executor& executor, const std::shared_ptr<ssl::context>&) {
    return WebSocket(executor);
  }

  static asio::awaitable<void> secure(WebSocket&, const HostPort&) { co_return; }
};

}  // namespace

asio::awaitable<void> relay_over_tcp(std::shared_ptr<Side<BrowserWebSocket>> browser, std::string server_host,
                                     std::string path) {
  co_await connect_and_relay<PlainRemote>(std::move(browser), server_host, false, path, nullptr);
}

}  // namespace tunelink::relay_detail
