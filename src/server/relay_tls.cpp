// The relay over a "wss" connection to the remote spot service.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <iterator>
#include <vector>

#include "server/relay_core.h"

namespace tunelink::relay_detail {

namespace {

// The layer under the WebSocket stream on a TLS connection. A TLS stream
// encrypts only the first buffer it is given per write, so a frame handed
// over as header and payload would go out as two TLS records and two system
// calls, the header's a few bytes long; here they are copied into one buffer
// first.
template <class Next>
class WholeWrites {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WholeWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& pieces) {
          auto first = asio::buffer_sequence_begin(pieces);
          auto last = asio::buffer_sequence_end(pieces);
          if (first == last || std::next(first) == last) {
            next_.async_write_some(pieces, std::move(handler));
            return;
          }
          whole_.resize(asio::buffer_size(pieces));
          asio::buffer_copy(asio::buffer(whole_), pieces);
          next_.async_write_some(asio::buffer(whole_), std::move(handler));
        },
        token, buffers);
  }

 private:
  Next next_;
  std::vector<char> whole_;  // the pieces of the write in progress, copied
};

// The WebSocket layer closes its connections through these.
template <class Next>
void teardown(beast::role_type role, WholeWrites<Next>& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, WholeWrites<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

struct TlsRemote {
  using WebSocket = websocket::stream<FrameStream<WholeWrites<ssl::stream<beast::tcp_stream>>>>;

  static WebSocket make(const asio::any_io_executor& executor, const std::shared_ptr<ssl::context>& tls) {
    return WebSocket(executor, *tls);
  }

  // TLS with the server name and the host name check.
  static asio::awaitable<void> secure(WebSocket& ws, const HostPort& where) {
    auto& stream = ws.next_layer().next_layer().next_layer();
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
