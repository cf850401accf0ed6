// The relay over a "wss" connection to the remote spot service.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/relay_core.h"

namespace tunelink::relay_detail {

namespace {

struct TlsRemote {
  using WebSocket = websocket::stream<FrameStream<ssl::stream<beast::tcp_stream>>>;

  static WebSocket make(const asio::any_io_executor& executor, const std::shared_ptr<ssl::context>& tls) {
    return WebSocket(executor, *tls);
  }

  // TLS with the server name and the host name check.
  static asio::awaitable<void> secure(WebSocket& ws, const HostPort& where) {
    auto& stream = ws.next_layer().next_layer();
    error_code address_ec;
    asio::ip::make_address(where.host, address_ec);
    if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), where.host.c_str())) {
      throw Error("Cannot set the TLS server name");
    }
    stream.set_verify_callback(ssl::host_name_verification(where.host));
    co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
  }
};

}  // namespace

asio::awaitable<void> relay_over_tls(std::shared_ptr<Side<BrowserWebSocket>> browser, std::string server_host,
                                     std::string path, std::shared_ptr<ssl::context> tls) {
  co_await connect_and_relay<TlsRemote>(std::move(browser), server_host, true, path, tls);
}

}  // namespace tunelink::relay_detail
