#include "server/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <deque>
#include <random>

#include "core/errors.h"
#include "core/log.h"
#include "server/relay_messages.h"

namespace tunelink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// How long a released connection may go on finishing its closing handshake
// in the background. The relay itself never waits for it; the connection is
// kept only so that a close frame just written is not lost to the reset that
// closing a socket with unread data sends.
constexpr std::chrono::milliseconds release_linger{500};

using TlsWebSocket = websocket::stream<FrameStream<ssl::stream<beast::tcp_stream>>>;
using PlainWebSocket = websocket::stream<FrameStream<beast::tcp_stream>>;

// Wakes one waiting coroutine on the same strand. Callers check their
// condition before they wait, so a wake-up with nobody waiting is harmless.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
};

// One connection of a relay and what its reader has delivered. The reader
// keeps one read pending at a time (a pending websocket read is never
// cancelled while the connection is in use) and reads the next message only
// once the relay has taken the last one.
template <typename WebSocket>
struct Side : std::enable_shared_from_this<Side<WebSocket>> {
  Side(WebSocket socket, Notifier& wake)
      : ws(std::move(socket)),
        relay_wake(wake),
        reader_wake(ws.get_executor()),
        close_wake(ws.get_executor()),
        linger(ws.get_executor()) {}

  WebSocket ws;
  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::deque<RelayMessage> inbox;
  bool ended = false;            // no further messages will come
  bool reading = false;          // a websocket read is pending
  bool close_received = false;   // the peer's close frame arrived (and is answered)
  bool close_delivered = false;  // the peer's close frame went into the inbox
  bool close_sent = false;       // our close frame was handed to the stream
  bool close_written = false;    // ... and has been written, or failed
  error_code close_write_error;
  bool close_finished = false;  // our close's handshake is over, one way or another
  bool stopped = false;         // the relay is over
  bool released = false;
  Notifier& relay_wake;
  Notifier reader_wake;
  Notifier close_wake;
  asio::steady_timer linger;

  // Puts the peer's close frame, as the stream received it, in the inbox
  // once, the moment it arrives.
  void deliver_close() {
    close_received = true;
    if (close_delivered || stopped) return;
    close_delivered = true;
    RelayMessage close;
    close.kind = RelayMessage::Kind::Close;
    const websocket::close_reason& reason = ws.reason();
    if (reason.code != websocket::close_code::none) {
      close.close = RelayMessage::CloseFrame{static_cast<std::uint16_t>(reason.code),
                                             std::string(reason.reason.data(), reason.reason.size())};
    }
    inbox.push_back(std::move(close));
    relay_wake.notify();
  }

  std::optional<RelayMessage> take() {
    if (inbox.empty()) return std::nullopt;
    RelayMessage message = std::move(inbox.front());
    inbox.pop_front();
    if (inbox.empty()) reader_wake.notify();
    return message;
  }

  // Stops the reader and drops the connection without a closing handshake.
  void release() {
    stopped = true;
    released = true;
    inbox.clear();
    reader_wake.notify();
    linger.cancel();
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
  }

  // Whether a closing handshake is still under way on the stream.
  bool closing() const { return (close_sent && !close_finished) || (close_received && reading); }

  // Stops the relay's use of the connection; a closing handshake under way
  // finishes in the background, for a short while at most.
  void release_after_close() {
    stopped = true;
    inbox.clear();
    reader_wake.notify();
    if (!closing()) {
      release();
      return;
    }
    linger.expires_after(release_linger);
    linger.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec && !self->released) self->release();
    });
  }

  // Called when a part of the closing handshake ends.
  void closing_step_done() {
    if (stopped && !released && !closing()) release();
  }
};

template <typename WebSocket>
asio::awaitable<void> read_side(std::shared_ptr<Side<WebSocket>> side) {
  Side<WebSocket>* raw = side.get();
  // Control frames come in the middle of a read; they are passed on as
  // messages of their own, in the order they arrived. A close frame is
  // passed on as it arrives, before the stream answers it and ends the
  // connection, which may fail (a peer that drops the connection without
  // ending its TLS session) and take the read down with it.
  side->ws.control_callback([raw](websocket::frame_type kind, std::string_view payload) {
    if (raw->stopped) return;
    if (kind == websocket::frame_type::close) {
      raw->deliver_close();
      return;
    }
    RelayMessage message;
    message.kind = kind == websocket::frame_type::ping ? RelayMessage::Kind::Ping : RelayMessage::Kind::Pong;
    message.payload = std::string(payload);
    raw->inbox.push_back(std::move(message));
    raw->relay_wake.notify();
  });
  beast::flat_buffer buffer;
  for (;;) {
    while (!side->inbox.empty() && !side->stopped) co_await side->reader_wake.wait();
    if (side->stopped) break;
    buffer.clear();
    error_code ec;
    side->reading = true;
    co_await side->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    side->reading = false;
    if (side->stopped) break;
    if (ec == websocket::error::closed) side->deliver_close();
    if (ec) {
      side->ended = true;
      side->relay_wake.notify();
      break;
    }
    RelayMessage message;
    message.kind = side->ws.got_text() ? RelayMessage::Kind::Text : RelayMessage::Kind::Binary;
    message.payload = beast::buffers_to_string(buffer.data());
    side->inbox.push_back(std::move(message));
    side->relay_wake.notify();
  }
  side->closing_step_done();
}

// Sends a close frame and completes once it has been written: the peer's
// answer is not waited for. The stream reads that answer in the background
// and it reaches the inbox like any close frame.
template <typename WebSocket>
asio::awaitable<error_code> send_close(std::shared_ptr<Side<WebSocket>> side, const RelayMessage& message) {
  side->close_sent = true;
  websocket::close_reason reason;
  if (message.close) {
    reason.code = static_cast<websocket::close_code>(message.close->code);
    std::size_t size = std::min<std::size_t>(message.close->reason.size(), reason.reason.max_size());
    reason.reason.assign(message.close->reason.data(), size);
  }
  Side<WebSocket>* raw = side.get();
  side->ws.next_layer().on_close_written([raw](error_code ec) {
    raw->close_written = true;
    raw->close_write_error = ec;
    raw->close_wake.notify();
  });
  side->ws.async_close(reason, [side](error_code ec) {
    side->ws.next_layer().on_close_written(nullptr);
    side->close_finished = true;
    if (!side->close_written) {
      // It ended before its frame went out.
      side->close_written = true;
      side->close_write_error = ec ? ec : make_error_code(websocket::error::closed);
    }
    // The close itself read the peer's answer.
    if (!ec || side->ws.reason().code != websocket::close_code::none) side->deliver_close();
    side->ended = true;
    if (!side->stopped) side->relay_wake.notify();
    side->close_wake.notify();
    side->closing_step_done();
  });
  while (!side->close_written) co_await side->close_wake.wait();
  co_return side->close_write_error;
}

// Writes one message; the error of the write, if any.
template <typename WebSocket>
asio::awaitable<error_code> send(std::shared_ptr<Side<WebSocket>> side, const RelayMessage& message) {
  error_code ec;
  auto token = asio::redirect_error(use_awaitable, ec);
  switch (message.kind) {
    case RelayMessage::Kind::Text:
    case RelayMessage::Kind::Binary:
      side->ws.text(message.kind == RelayMessage::Kind::Text);
      co_await side->ws.async_write(asio::buffer(message.payload), token);
      break;
    case RelayMessage::Kind::Ping:
    case RelayMessage::Kind::Pong: {
      websocket::ping_data data;
      std::size_t size = std::min(message.payload.size(), data.max_size());
      data.assign(message.payload.data(), size);
      if (message.kind == RelayMessage::Kind::Ping) {
        co_await side->ws.async_ping(data, token);
      } else {
        co_await side->ws.async_pong(data, token);
      }
      break;
    }
    case RelayMessage::Kind::Close:
      // The peer closed first: the stream has answered it, and nothing more
      // can be sent.
      if (side->close_received) co_return make_error_code(websocket::error::closed);
      ec = co_await send_close(side, message);
      break;
  }
  co_return ec;
}

enum class RemoteSend { Sent, ClosedNormally };

// A send to the remote side: the normal-close outcome is told apart from the
// failures, which throw.
template <typename WebSocket>
asio::awaitable<RemoteSend> send_to_remote(std::shared_ptr<Side<WebSocket>> remote,
                                           const RelayMessage& message) {
  if (remote->close_sent) throw Error("Cannot send to the remote service after a close frame");
  // The remote side closed and its close was answered: the handshake is over.
  if (remote->close_received) co_return RemoteSend::ClosedNormally;
  error_code ec = co_await send(remote, message);
  if (!ec)
    co_return message.kind == RelayMessage::Kind::Close ? RemoteSend::ClosedNormally : RemoteSend::Sent;
  if (remote->close_received) co_return RemoteSend::ClosedNormally;
  throw Error(fmt::format("Sending to the remote service failed: {}", ec.message()));
}

template <typename RemoteWebSocket>
asio::awaitable<void> relay_loop(std::shared_ptr<Side<BrowserWebSocket>> browser,
                                 std::shared_ptr<Side<RemoteWebSocket>> remote, Notifier& wake) {
  thread_local std::minstd_rand random(std::random_device{}());
  for (;;) {
    bool browser_first = (random() & 1) != 0;
    std::optional<RelayMessage> message;
    bool from_browser = false;
    for (;;) {
      for (int turn = 0; turn < 2 && !message; ++turn) {
        bool browser_turn = (turn == 0) == browser_first;
        message = browser_turn ? browser->take() : remote->take();
        from_browser = browser_turn;
      }
      if (message) break;
      if (browser->ended && remote->ended) throw Error("Both connections of the relay ended");
      co_await wake.wait();
    }
    if (from_browser) {
      RelayMessage out = to_remote_message(std::move(*message));
      if (co_await send_to_remote(remote, out) == RemoteSend::ClosedNormally) co_return;
    } else {
      RelayMessage out = to_browser_message(std::move(*message));
      if (browser->close_sent) co_return;
      if (error_code ec = co_await send(browser, out)) co_return;
    }
  }
}

template <typename RemoteWebSocket>
asio::awaitable<void> run_relay(std::shared_ptr<Side<BrowserWebSocket>> browser,
                                std::shared_ptr<Side<RemoteWebSocket>> remote, Notifier& wake) {
  auto executor = co_await asio::this_coro::executor;
  auto browser_reader = read_side(browser);
  auto remote_reader = read_side(remote);
  asio::co_spawn(executor, std::move(browser_reader), asio::detached);
  asio::co_spawn(executor, std::move(remote_reader), asio::detached);
  try {
    co_await relay_loop(browser, remote, wake);
  } catch (...) {
    browser->release();
    remote->release();
    throw;
  }
  // The closing sequence; its outcome does not matter. A side that closed
  // first, or was already sent a close, cannot take another.
  RelayMessage goodbye;
  goodbye.kind = RelayMessage::Kind::Close;
  goodbye.close = RelayMessage::CloseFrame{1000, "Goodbye"};
  if (!remote->close_sent && !remote->close_received) co_await send(remote, goodbye);
  if (!browser->close_sent && !browser->close_received) co_await send(browser, goodbye);
  browser->release_after_close();
  remote->release_after_close();
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port".
HostPort split_host(const std::string& server_host, bool secure) {
  HostPort out{server_host, secure ? "443" : "80"};
  if (server_host.starts_with('[')) {
    std::size_t close = server_host.find(']');
    if (close != std::string::npos) {
      out.host = server_host.substr(1, close - 1);
      if (close + 1 < server_host.size() && server_host[close + 1] == ':')
        out.port = server_host.substr(close + 2);
    }
    return out;
  }
  std::size_t colon = server_host.rfind(':');
  if (colon != std::string::npos && server_host.find(':') == colon) {
    out.host = server_host.substr(0, colon);
    out.port = server_host.substr(colon + 1);
  }
  return out;
}

void set_no_delay(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
}

template <typename WebSocket>
void decorate_client(WebSocket& ws) {
  // The opening handshake carries nothing beyond what the protocol needs.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

// Accepts the browser's WebSocket, runs spot_relay and logs its failure.
asio::awaitable<void> spot_relay_task(UpgradedConnection upgraded, std::string server_host, bool secure,
                                      std::string path) {
  std::optional<BrowserWebSocket> browser = co_await accept_websocket(std::move(upgraded));
  if (!browser) co_return;
  try {
    co_await spot_relay(std::move(*browser), std::move(server_host), secure, path);
  } catch (const std::exception& error) {
    std::string text;
    for (const std::string& part : error_chain(error)) text += text.empty() ? part : ": " + part;
    TL_ERROR(log::target::server, "Spot relay {} failed: {}", path, text);
  }
}

// Answers the upgrade at once and starts spot_relay_task on the connection.
// A request from a foreign page (Origin) gets 403 and nothing is started.
asio::awaitable<void> ws_relay_handler(Exchange& exchange, AppState state, std::string path) {
  // Another web site's page must not reach the spot service as this user.
  if (!origin_allowed(exchange, state)) {
    co_await exchange.respond(make_response(exchange.request(), Status::forbidden));
    co_return;
  }
  UpgradedConnection upgraded = exchange.take_over();
  auto executor = upgraded.stream.get_executor();
  auto task = spot_relay_task(std::move(upgraded), state.server_host, state.secure, std::move(path));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace

asio::awaitable<void> submit_spot_handler(Exchange& exchange, AppState state) {
  co_await ws_relay_handler(exchange, std::move(state), "/submit_spot");
}

asio::awaitable<void> spots_ws_handler(Exchange& exchange, AppState state) {
  co_await ws_relay_handler(exchange, std::move(state), "/spots_ws");
}

asio::awaitable<void> spot_relay(BrowserWebSocket browser_ws, std::string server_host, bool secure,
                                 std::string path) {
  auto executor = browser_ws.get_executor();
  Notifier wake(executor);
  auto browser = std::make_shared<Side<BrowserWebSocket>>(std::move(browser_ws), wake);
  std::string url = fmt::format("{}://{}{}", secure ? "wss" : "ws", server_host, path);
  HostPort where = split_host(server_host, secure);
  try {
    asio::ip::tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(where.host, where.port, use_awaitable);
    if (secure) {
      auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      tls->set_verify_mode(ssl::verify_peer);
      tls->set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
      auto remote = std::make_shared<Side<TlsWebSocket>>(TlsWebSocket(executor, *tls), wake);
      remote->tls = tls;
      co_await beast::get_lowest_layer(remote->ws).async_connect(endpoints, use_awaitable);
      set_no_delay(beast::get_lowest_layer(remote->ws));
      auto& stream = remote->ws.next_layer().next_layer();
      error_code address_ec;
      asio::ip::make_address(where.host, address_ec);
      if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), where.host.c_str())) {
        throw Error("Cannot set the TLS server name");
      }
      stream.set_verify_callback(ssl::host_name_verification(where.host));
      co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
      decorate_client(remote->ws);
      co_await remote->ws.async_handshake(server_host, path, use_awaitable);
      remote->ws.next_layer().frames_begin();
      co_await run_relay(browser, remote, wake);
    } else {
      auto remote = std::make_shared<Side<PlainWebSocket>>(PlainWebSocket(executor), wake);
      co_await beast::get_lowest_layer(remote->ws).async_connect(endpoints, use_awaitable);
      set_no_delay(beast::get_lowest_layer(remote->ws));
      decorate_client(remote->ws);
      co_await remote->ws.async_handshake(server_host, path, use_awaitable);
      remote->ws.next_layer().frames_begin();
      co_await run_relay(browser, remote, wake);
    }
  } catch (const boost::system::system_error& error) {
    browser->release();
    throw Error(fmt::format("Connection to {} failed: {}", url, error.code().message()));
  } catch (...) {
    browser->release();
    throw;
  }
}

}  // namespace tunelink
