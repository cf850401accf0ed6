// The WebSocket side of the local web server: which upgrade requests are
// refused and with what, the 101 answer, and the stream every WebSocket
// connection of the program (browser and remote side) runs over.
//
//   if (auto refusal = websocket_refusal(request)) co_await exchange.respond(std::move(*refusal));
//   ...
//   std::optional<ServerWebSocket> ws = co_await accept_websocket(std::move(upgraded));
//
// The answer to an upgrade carries the handshake's headers and nothing else:
// Beast adds a Server header to the answers it writes, so the 101 is written
// here and Beast's own is never sent.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "server/http.h"

namespace tunelink {

// Follows the frame boundaries in the bytes written to a WebSocket
// connection, to tell when a close frame has gone out in full.
class FrameTracker {
 public:
  // Takes the next `size` bytes written; true when a close frame ended among them.
  bool written(const unsigned char* data, std::size_t size);

 private:
  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;  // header bytes of the current frame seen so far
  std::uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  bool close_ = false;
};

// The layer under a WebSocket stream. It passes everything through, with
// these additions: writes can be swallowed (while the WebSocket layer writes
// a handshake answer that has already gone out); a hook learns when a close
// frame has been written in full, so that a close need not wait for the
// peer's answer to count as sent; and the end of the peer's stream can be
// held back from the WebSocket layer, which would otherwise count it as a
// failure and refuse every later write, though the peer may still read.
template <class Next>
class FrameStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit FrameStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  void swallow_writes(bool on) { swallow_ = on; }
  // From now on a read that meets the end of the stream does not complete
  // until the socket fails (it then completes with the socket's error, or
  // with the end of the stream) or is closed (operation_aborted).
  void hold_end_of_stream(bool on) { hold_end_ = on; }
  // Whether a read is held at the end of the stream.
  bool end_of_stream_held() const { return held_; }
  // What is written from now on is WebSocket frames (the opening handshake is over).
  void frames_begin() { frames_ = true; }

  // Called once, when the next close frame has been written in full or a
  // write has failed first.
  void on_close_written(std::function<void(boost::system::error_code)> hook) { hook_ = std::move(hook); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (!hold_end_) return next_.async_read_some(buffers, std::forward<Token>(token));
    using Signature = void(boost::system::error_code, std::size_t);
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, const Buffers& pieces) {
          next_.async_read_some(pieces, [this, handler = std::move(handler)](boost::system::error_code ec,
                                                                             std::size_t size) mutable {
            if (ec != boost::asio::error::eof) return std::move(handler)(ec, size);
            hold(std::move(handler));
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    using Signature = void(boost::system::error_code, std::size_t);
    if (swallow_) {
      return boost::asio::async_initiate<Token, Signature>(
          [this](auto handler, std::size_t size) {
            boost::asio::post(get_executor(), [handler = std::move(handler), size]() mutable {
              std::move(handler)(boost::system::error_code{}, size);
            });
          },
          token, boost::asio::buffer_size(buffers));
    }
    if (!frames_) return next_.async_write_some(buffers, std::forward<Token>(token));
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, const Buffers& pieces) {
          next_.async_write_some(pieces, [this, pieces, handler = std::move(handler)](
                                             boost::system::error_code ec, std::size_t size) mutable {
            track(pieces, ec, size);
            std::move(handler)(ec, size);
          });
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void hold(Handler handler) {
    held_ = true;
    auto& socket = boost::beast::get_lowest_layer(next_).socket();
    socket.async_wait(boost::asio::socket_base::wait_error,
                      [this, handler = std::move(handler)](boost::system::error_code waited) mutable {
                        held_ = false;
                        if (!waited) {
                          // The peer reset the connection (or both sides are shut).
                          int pending = 0;
                          socklen_t size = sizeof pending;
                          int fd = boost::beast::get_lowest_layer(next_).socket().native_handle();
                          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) {
                            waited = boost::system::error_code(pending, boost::system::system_category());
                          } else {
                            waited = boost::asio::error::eof;
                          }
                        }
                        std::move(handler)(waited, 0);
                      });
  }

  template <class Buffers>
  void track(const Buffers& pieces, boost::system::error_code ec, std::size_t size) {
    bool ended = false;
    for (auto it = boost::asio::buffer_sequence_begin(pieces);
         size > 0 && it != boost::asio::buffer_sequence_end(pieces); ++it) {
      boost::asio::const_buffer piece(*it);
      std::size_t n = std::min(size, piece.size());
      ended = tracker_.written(static_cast<const unsigned char*>(piece.data()), n) || ended;
      size -= n;
    }
    if ((ended || ec) && hook_) {
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook(ec);
    }
  }

  Next next_;
  bool swallow_ = false;
  bool frames_ = false;
  bool hold_end_ = false;
  bool held_ = false;
  FrameTracker tracker_;
  std::function<void(boost::system::error_code)> hook_;
};

// The WebSocket layer closes its connections through these.
template <class Next>
void teardown(boost::beast::role_type role, FrameStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// A browser's WebSocket connection, after the upgrade.
using ServerWebSocket = boost::beast::websocket::stream<FrameStream<boost::beast::tcp_stream>>;

// The refusal of a request that is no valid WebSocket upgrade: 405 for
// another method than GET, 400 naming the header that is missing or wrong.
std::optional<HttpResponse> websocket_refusal(const HttpRequest& request);

// Answers the upgrade (101 with the handshake's headers only) and makes the
// server side of the connection; nothing when the answer cannot be written.
// The request must have passed websocket_refusal.
boost::asio::awaitable<std::optional<ServerWebSocket>> accept_websocket(UpgradedConnection upgraded);

}  // namespace tunelink
