// The one HTTP client of the page proxy: libcurl's multi interface, driven by
// a thread of its own, shared by every proxied request so that connections
// (TLS included) to the remote service are pooled and reused.
//
//   auto client = std::make_shared<HttpClient>();
//   auto transfer = client->get("https://example.org/");
//   HttpClient::Head head = co_await transfer->async_head();
//   for (;;) {
//     std::string piece = co_await transfer->async_read_some();
//     if (piece.empty()) break;  // end of the body
//   }
//
// Settings: GET only, redirects followed (at most 10 in a row), no time-outs,
// no cookies, the proxies of the environment, certificates verified against
// the system's store or the file named by SSL_CERT_FILE.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace tunelink {

// A failed transfer; what() is the client's description of the failure.
class HttpClientError : public Error {
 public:
  using Error::Error;
};

class HttpTransfer;

class HttpClient {
 public:
  // The final response's status line and headers, as received.
  struct Head {
    unsigned status = 0;
    std::string reason;  // the status line's reason phrase, empty when it had none
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // How much body the client holds per transfer before it stops reading
  // from the remote side until the consumer catches up.
  static constexpr std::size_t buffer_limit = 256 * 1024;

  // Starts the client's thread. Throws Error when libcurl cannot be set up.
  HttpClient();
  // Aborts every transfer still running and joins the thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a GET of `url` with no headers of its own beyond the client's
  // defaults. Dropping the returned transfer aborts it.
  std::shared_ptr<HttpTransfer> get(std::string url);

 private:
  friend class HttpTransfer;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One transfer, consumed by one coroutine at a time.
class HttpTransfer {
 public:
  struct State;
  explicit HttpTransfer(std::shared_ptr<State> state);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // The final response's head, once it has ended. Throws HttpClientError
  // when the transfer failed before that (connect, TLS, redirect limit,
  // malformed URL, a connection that ended in the middle of the head).
  boost::asio::awaitable<HttpClient::Head> async_head();

  // The next piece of the body as it arrived, or an empty string at its end.
  // Throws HttpClientError when the transfer fails mid-body.
  boost::asio::awaitable<std::string> async_read_some();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tunelink
