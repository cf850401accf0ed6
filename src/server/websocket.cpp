/*
 * Implements the server side of the WebSocket upgrade. websocket_refusal checks the method, the
 * version and the handshake headers in turn and returns the first refusal. accept_websocket writes
 * the 101 answer itself, lets Beast's accept run with its writes swallowed, then switches the
 * stream to frame tracking. FrameTracker reads the frame headers in the written bytes so that
 * FrameStream can tell when a close frame has gone out.
 */
#include "server/websocket.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

#include "server/coro.h"

namespace tunelink {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// State carries across calls, so a header split over several writes still parses. Example: 0x88
// 0x02 then two payload bytes sets close_ and payload_left_ to 2, and returns true once both bytes
// have passed.
bool FrameTracker::written(const unsigned char* data, std::size_t size) {
  bool ended = false;
  while (size > 0) {
    if (in_payload_) {
      std::uint64_t n = std::min<std::uint64_t>(payload_left_, size);
      payload_left_ -= n;
      data += n;
      size -= static_cast<std::size_t>(n);
    } else {
      head_[head_size_++] = *data++;
      --size;
      if (head_size_ < 2) continue;
      unsigned length7 = head_[1] & 0x7f;
      // A 7-bit length of 126 means a 16-bit length follows and 127 a 64-bit one; the mask bit
      // adds 4 key bytes, so head_ needs at most 14.
      std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
      std::size_t needed = 2 + extended + ((head_[1] & 0x80) != 0 ? 4 : 0);
      if (head_size_ < needed) continue;
      std::uint64_t length = length7;
      if (extended > 0) {
        length = 0;
        // The extended length is big-endian.
        for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | head_[2 + i];
      }
      close_ = (head_[0] & 0x0f) == 0x8;
      payload_left_ = length;
      in_payload_ = true;
      head_size_ = 0;
    }
    // A zero-length payload ends right after its header, for example an empty close frame 0x88
    // 0x00.
    if (in_payload_ && payload_left_ == 0) {
      in_payload_ = false;
      if (close_) ended = true;
    }
  }
  return ended;
}

namespace {

HttpResponse refusal(const HttpRequest& request, Status status, std::string_view text) {
  HttpResponse response = make_response(request, status);
  response.set(Field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(text);
  return response;
}

bool has_token(const HttpRequest& request, Field field, std::string_view token) {
  auto found = request.find(field);
  return found != request.end() && bhttp::token_list{found->value()}.exists(token);
}

// RFC 6455: base64 of the SHA-1 of the key and the protocol's GUID.
std::string accept_key(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The base64 of SHA-1's 20 bytes is 28 characters, plus the NUL that EVP_EncodeBlock appends,
  // giving 29.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace

std::optional<HttpResponse> websocket_refusal(const HttpRequest& request) {
  if (request.method() != Verb::get) {
    HttpResponse response = refusal(request, Status::method_not_allowed, "Request method must be `GET`");
    response.set(Field::allow, "GET");
    return response;
  }
  if (request.version() != 11)
    return refusal(request, Status::bad_request, "Request version must be HTTP/1.1");
  if (request.count(Field::host) == 0) return refusal(request, Status::bad_request, "`Host` header missing");
  if (!has_token(request, Field::connection, "upgrade")) {
    return refusal(request, Status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!has_token(request, Field::upgrade, "websocket")) {
    return refusal(request, Status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  auto version = request.find(Field::sec_websocket_version);
  // The value must be exactly "13"; a list such as "13, 8" is refused.
  if (version == request.end() || version->value() != "13") {
    return refusal(request, Status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  auto key = request.find(Field::sec_websocket_key);
  if (key == request.end())
    return refusal(request, Status::bad_request, "`Sec-WebSocket-Key` header missing");
  // A key is 16 random bytes in base64.
  if (key->value().size() != 24) {
    return refusal(request, Status::bad_request, "`Sec-WebSocket-Key` header is not a valid key");
  }
  return std::nullopt;
}

asio::awaitable<std::optional<ServerWebSocket>> accept_websocket(UpgradedConnection upgraded) {
  // Lifts the stream's timeout, since a WebSocket may stay idle for any length of time.
  upgraded.stream.expires_never();
  // Small messages go out at once rather than waiting on the peer's ACK.
  boost::system::error_code ec;
  // If the option cannot be set, the error is ignored and the connection goes on.
  upgraded.stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);

  bhttp::response<bhttp::empty_body> answer{Status::switching_protocols, 11};
  answer.set(Field::upgrade, "websocket");
  answer.set(Field::connection, "upgrade");
  answer.set(Field::sec_websocket_accept, accept_key(upgraded.request[Field::sec_websocket_key]));
  auto [written, size] = co_await bhttp::async_write(upgraded.stream, answer, as_result);
  // `written` holds the error code; a failed write ends the upgrade with nothing.
  if (written) co_return std::nullopt;

  ServerWebSocket ws(std::move(upgraded.stream));
  // The WebSocket layer writes its own answer, with a Server header, while
  // it takes the connection over: that one goes nowhere.
  ws.next_layer().swallow_writes(true);
  auto [accepted] = co_await ws.async_accept(upgraded.request, as_result);
  ws.next_layer().swallow_writes(false);
  if (accepted) co_return std::nullopt;
  // Only after the handshake, so that the handshake's bytes are never fed to the FrameTracker.
  ws.next_layer().frames_begin();
  co_return std::optional<ServerWebSocket>(std::move(ws));
}

}  // namespace tunelink
