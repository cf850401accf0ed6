// The relay's two connections and the loop between them, for either kind of
// remote connection. relay.cpp has the routes and the relay's entry point;
// relay_tls.cpp and relay_plain.cpp each connect one kind of remote side and
// run the relay over it, so that no one file instantiates both.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

#include "core/errors.h"
#include "server/coro.h"
#include "server/relay.h"
#include "server/relay_messages.h"

namespace tunelink::relay_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;

// How long a released connection may go on finishing its closing handshake
// in the background. The relay itself never waits for it; the connection is
// kept only so that a close frame just written is not lost to the reset that
// closing a socket with unread data sends.
constexpr std::chrono::milliseconds release_linger{500};

// The remote connection's write buffer, where a message is masked on its way
// out: a spot message and a 16 KiB one fit in one piece.
constexpr std::size_t remote_write_buffer = std::size_t{32} * 1024;

// Where one connection's closing handshake stands. The states are in the
// order they can follow each other, except that a peer that closes first
// (PeerClosed) is never sent a close of ours.
enum class CloseState : std::uint8_t {
  Open,        // no close frame either way
  PeerClosed,  // the peer's close frame came first; the stream answers it
  Sending,     // our close frame was handed to the stream
  Sent,        // ... and has been written in full, or its write failed
  Answered,    // the peer's close frame came after ours
  Closed,      // our close's handshake is over, one way or another
};

// One connection of a relay and what its reader has delivered. The reader
// keeps one read pending at a time (a pending websocket read is never
// cancelled while the connection is in use) and reads the next message only
// once the relay has taken the last one.
template <typename WebSocket>
struct Side : std::enable_shared_from_this<Side<WebSocket>> {
  Side(WebSocket socket, std::shared_ptr<WakeSignal> wake)
      : ws(std::move(socket)),
        relay_wake(std::move(wake)),
        reader_wake(ws.get_executor()),
        close_wake(ws.get_executor()),
        linger(ws.get_executor()) {}

  WebSocket ws;
  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::deque<RelayMessage> inbox;
  CloseState close = CloseState::Open;
  error_code close_error;  // our close's outcome, once it is Sent
  bool ended = false;      // no further messages will come
  error_code end_error;    // why the reader ended
  bool reading = false;    // a websocket read is pending
  bool stopped = false;    // the relay is over
  bool released = false;
  // The relay's, shared with it and the other side: a reader or a closing
  // handshake that outlives the relay may still touch it.
  std::shared_ptr<WakeSignal> relay_wake;
  WakeSignal reader_wake;
  WakeSignal close_wake;
  asio::steady_timer linger;

  // Whether our close frame has been handed to the stream.
  bool close_sent() const { return close >= CloseState::Sending; }

  // Whether the stream ended with no close frame either way (the peer went
  // away, the connection was reset, TLS ended without its close) and
  // everything it delivered has been taken: the connection can carry
  // nothing more, and no closing handshake will ever say so.
  bool cut() const { return ended && close == CloseState::Open && inbox.empty(); }

  // Puts the peer's close frame, as the stream received it, in the inbox
  // once, the moment it arrives: the first close of the connection, or the
  // answer to ours (which ends our close's wait as a success).
  void deliver_close() {
    switch (close) {
      case CloseState::Open: close = CloseState::PeerClosed; break;
      case CloseState::Sending:
      case CloseState::Sent:
        close = CloseState::Answered;
        close_error = {};
        close_wake.notify();
        break;
      case CloseState::PeerClosed:
      case CloseState::Answered:
      case CloseState::Closed: return;
    }
    if (stopped) return;
    RelayMessage message;
    message.kind = RelayMessage::Kind::Close;
    const websocket::close_reason& reason = ws.reason();
    if (reason.code != websocket::close_code::none) {
      message.close = RelayMessage::CloseFrame{static_cast<std::uint16_t>(reason.code),
                                               std::string(reason.reason.data(), reason.reason.size())};
    }
    inbox.push_back(std::move(message));
    relay_wake->notify();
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

  // Whether a closing handshake is still under way on the stream: ours, or
  // the stream's answer to the peer's within the pending read.
  bool closing() const {
    switch (close) {
      case CloseState::Sending:
      case CloseState::Sent:
      case CloseState::Answered: return true;
      case CloseState::PeerClosed: return reading;
      case CloseState::Open:
      case CloseState::Closed: return false;
    }
    return false;
  }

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
    raw->relay_wake->notify();
  });
  beast::flat_buffer buffer;
  for (;;) {
    while (!side->inbox.empty() && !side->stopped) co_await side->reader_wake.wait();
    if (side->stopped) break;
    buffer.clear();
    side->reading = true;
    auto [ec, size] = co_await side->ws.async_read(buffer, as_result);
    side->reading = false;
    if (side->stopped) break;
    if (ec == websocket::error::closed) side->deliver_close();
    if (ec) {
      side->ended = true;
      side->end_error = ec;
      side->relay_wake->notify();
      break;
    }
    RelayMessage message;
    message.kind = side->ws.got_text() ? RelayMessage::Kind::Text : RelayMessage::Kind::Binary;
    message.payload = beast::buffers_to_string(buffer.data());
    side->inbox.push_back(std::move(message));
    side->relay_wake->notify();
  }
  side->closing_step_done();
}

// Sends a close frame and completes once it has been written, or once the
// peer's own close has come: the peer's answer is not waited for. The
// stream reads that answer in the background and it reaches the inbox like
// any close frame.
template <typename WebSocket>
asio::awaitable<error_code> send_close(Side<WebSocket>& side, const RelayMessage& message) {
  side.close = CloseState::Sending;
  websocket::close_reason reason;
  if (message.close) {
    reason.code = static_cast<websocket::close_code>(message.close->code);
    std::size_t size = std::min<std::size_t>(message.close->reason.size(), reason.reason.max_size());
    reason.reason.assign(message.close->reason.data(), size);
  }
  Side<WebSocket>* raw = &side;
  side.ws.next_layer().on_close_written([raw](error_code ec) {
    if (raw->close != CloseState::Sending) return;
    raw->close = CloseState::Sent;
    raw->close_error = ec;
    raw->close_wake.notify();
  });
  side.ws.async_close(reason, [self = side.shared_from_this()](error_code ec) {
    self->ws.next_layer().on_close_written(nullptr);
    // It ended before its frame went out.
    if (self->close == CloseState::Sending)
      self->close_error = ec ? ec : make_error_code(websocket::error::closed);
    // The close itself read the peer's answer.
    if (!ec || self->ws.reason().code != websocket::close_code::none) self->deliver_close();
    self->close = CloseState::Closed;
    self->ended = true;
    if (!self->stopped) self->relay_wake->notify();
    self->close_wake.notify();
    self->closing_step_done();
  });
  while (side.close == CloseState::Sending) co_await side.close_wake.wait();
  co_return side.close_error;
}

// Writes one message; the error of the write, if any.
template <typename WebSocket>
asio::awaitable<error_code> send(Side<WebSocket>& side, const RelayMessage& message) {
  switch (message.kind) {
    case RelayMessage::Kind::Text:
    case RelayMessage::Kind::Binary: {
      side.ws.text(message.kind == RelayMessage::Kind::Text);
      auto [ec, size] = co_await side.ws.async_write(asio::buffer(message.payload), as_result);
      co_return ec;
    }
    case RelayMessage::Kind::Ping:
    case RelayMessage::Kind::Pong: {
      websocket::ping_data data;
      std::size_t size = std::min(message.payload.size(), data.max_size());
      data.assign(message.payload.data(), size);
      auto [ec] = message.kind == RelayMessage::Kind::Ping ? co_await side.ws.async_ping(data, as_result)
                                                           : co_await side.ws.async_pong(data, as_result);
      co_return ec;
    }
    case RelayMessage::Kind::Close:
      // The peer closed first: the stream has answered it, and nothing more
      // can be sent.
      if (side.close == CloseState::PeerClosed) co_return make_error_code(websocket::error::closed);
      co_return co_await send_close(side, message);
  }
  co_return error_code{};
}

enum class RemoteSend { Sent, ClosedNormally };

// A send to the remote side: the normal-close outcome is told apart from the
// failures, which throw.
template <typename WebSocket>
asio::awaitable<RemoteSend> send_to_remote(Side<WebSocket>& remote, const RelayMessage& message) {
  if (remote.close_sent()) throw Error("Cannot send to the remote service after a close frame");
  // The remote side closed and its close was answered: the handshake is over.
  if (remote.close == CloseState::PeerClosed) co_return RemoteSend::ClosedNormally;
  error_code ec = co_await send(remote, message);
  if (!ec)
    co_return message.kind == RelayMessage::Kind::Close ? RemoteSend::ClosedNormally : RemoteSend::Sent;
  if (remote.close == CloseState::PeerClosed) co_return RemoteSend::ClosedNormally;
  throw Error(fmt::format("Sending to the remote service failed: {}", ec.message()));
}

template <typename RemoteWebSocket>
asio::awaitable<void> relay_loop(Side<BrowserWebSocket>& browser, Side<RemoteWebSocket>& remote) {
  WakeSignal& wake = *browser.relay_wake;
  thread_local std::minstd_rand random(std::random_device{}());
  for (;;) {
    // A side that is gone without a close fails the relay, so that the other
    // side is not left connected to nothing: a listening page learns at once
    // that it has to reconnect, and the remote connection of a closed tab is
    // released.
    if (browser.cut()) {
      throw Error(fmt::format("The browser's connection ended without a close frame: {}",
                              browser.end_error.message()));
    }
    if (remote.cut()) {
      throw Error(fmt::format("The remote service's connection ended without a close frame: {}",
                              remote.end_error.message()));
    }
    bool browser_first = (random() & 1) != 0;
    std::optional<RelayMessage> message;
    bool from_browser = false;
    for (;;) {
      for (int turn = 0; turn < 2 && !message; ++turn) {
        bool browser_turn = (turn == 0) == browser_first;
        message = browser_turn ? browser.take() : remote.take();
        from_browser = browser_turn;
      }
      if (message) break;
      if (browser.cut() || remote.cut()) break;
      if (browser.ended && remote.ended) throw Error("Both connections of the relay ended");
      co_await wake.wait();
    }
    if (!message) continue;
    if (from_browser) {
      RelayMessage out = to_remote_message(std::move(*message));
      if (co_await send_to_remote(remote, out) == RemoteSend::ClosedNormally) co_return;
    } else {
      RelayMessage out = to_browser_message(std::move(*message));
      if (browser.close_sent()) co_return;
      if (error_code ec = co_await send(browser, out)) co_return;
    }
  }
}

template <typename RemoteWebSocket>
asio::awaitable<void> run_relay(std::shared_ptr<Side<BrowserWebSocket>> browser,
                                std::shared_ptr<Side<RemoteWebSocket>> remote) {
  auto executor = browser->ws.get_executor();
  asio::co_spawn(executor, read_side(browser), asio::detached);
  asio::co_spawn(executor, read_side(remote), asio::detached);
  try {
    co_await relay_loop(*browser, *remote);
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
  if (remote->close == CloseState::Open) co_await send(*remote, goodbye);
  if (browser->close == CloseState::Open) co_await send(*browser, goodbye);
  browser->release_after_close();
  remote->release_after_close();
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port".
HostPort split_host(const std::string& server_host, bool secure);

// The remote connection, on the browser connection's executor (its loop):
// TCP, what Remote adds (TLS for "wss"), the opening handshake. Remote
// makes the stream (`make`) and secures the connection (`secure`). Throws
// system_error for a failure of the network, Error for one of the settings.
template <typename Remote>
asio::awaitable<std::shared_ptr<Side<typename Remote::WebSocket>>> connect_remote(
    const asio::any_io_executor& executor, const std::shared_ptr<WakeSignal>& wake,
    const std::string& server_host, const HostPort& where, const std::string& path,
    const std::shared_ptr<ssl::context>& tls) {
  using WebSocket = typename Remote::WebSocket;
  asio::ip::tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(where.host, where.port, use_awaitable);
  auto remote = std::make_shared<Side<WebSocket>>(Remote::make(executor, tls), wake);
  remote->tls = tls;
  // A message goes out as one frame, masked in one piece: the stream
  // otherwise cuts it into frames of its write buffer's size (4 KiB), and
  // writes each frame's header and payload apart.
  remote->ws.auto_fragment(false);
  remote->ws.write_buffer_bytes(remote_write_buffer);
  beast::tcp_stream& tcp = beast::get_lowest_layer(remote->ws);
  co_await tcp.async_connect(endpoints, use_awaitable);
  // Small messages go out at once rather than waiting on the peer's ACK.
  error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_await Remote::secure(remote->ws, where);
  // The opening handshake carries nothing beyond what the protocol needs.
  remote->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  co_await remote->ws.async_handshake(server_host, path, use_awaitable);
  remote->ws.next_layer().frames_begin();
  co_return remote;
}

// Connects the remote side for `browser` and runs the relay between them.
template <typename Remote>
asio::awaitable<void> connect_and_relay(std::shared_ptr<Side<BrowserWebSocket>> browser,
                                        const std::string& server_host, bool secure, const std::string& path,
                                        const std::shared_ptr<ssl::context>& tls) {
  std::shared_ptr<Side<typename Remote::WebSocket>> remote;
  try {
    remote = co_await connect_remote<Remote>(browser->ws.get_executor(), browser->relay_wake, server_host,
                                             split_host(server_host, secure), path, tls);
  } catch (const boost::system::system_error& error) {
    throw Error(fmt::format("Connection to {}://{}{} failed: {}", secure ? "wss" : "ws", server_host, path,
                            error.code().message()));
  }
  co_await run_relay(std::move(browser), std::move(remote));
}

// The relay of `browser` over a "wss" remote connection (relay_tls.cpp) and
// over a plain "ws" one (relay_plain.cpp). Completes after the closing
// sequence; throws the relay's failure.
asio::awaitable<void> relay_over_tls(std::shared_ptr<Side<BrowserWebSocket>> browser, std::string server_host,
                                     std::string path, std::shared_ptr<ssl::context> tls);
asio::awaitable<void> relay_over_tcp(std::shared_ptr<Side<BrowserWebSocket>> browser, std::string server_host,
                                     std::string path);

}  // namespace tunelink::relay_detail
