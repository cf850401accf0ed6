// The HTTP client of the page proxy, on libcurl's multi socket interface.
//
// Each event loop (an io_context that one thread runs) has an engine of its
// own: a multi handle whose sockets and timer are waited on by that loop's
// reactor. A transfer runs entirely on the loop it was started from, with
// its consumer: no thread of the client's own, no hand-off between threads.
// Connections are pooled per loop and reused by the loop's later transfers;
// TLS sessions and resolved names are shared by every loop, so a loop's
// first connection resumes a session another loop negotiated.
//
//   auto client = std::make_shared<HttpClient>();
//   // on the loop, in a coroutine:
//   auto transfer = client->get(co_await asio::this_coro::executor, "https://example.org/");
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

// Safe to share between loops: get() may be called from any loop at once.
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
  static constexpr std::size_t buffer_limit = std::size_t{256} * 1024;

  // Sets the process up for the client's pattern of allocations; called
  // once, before any thread starts.
  static void prepare_process();

  // Sets up what the loops share. Throws Error when libcurl cannot be set up.
  HttpClient();
  // Transfers still running keep what they use; each loop's engine and its
  // pooled connections end with the loop's io_context.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a GET of `url`, with no headers of its own beyond the client's
  // defaults, on the loop of `executor`: an io_context's executor (or a
  // strand of one) whose io_context exactly one thread runs, the calling
  // thread. The transfer is consumed and dropped on that loop. Dropping it
  // aborts it.
  std::shared_ptr<HttpTransfer> get(const boost::asio::any_io_executor& executor, std::string url);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// One transfer, consumed by one coroutine at a time on its loop.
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

  // Whether async_read_some would complete at once: a piece has come, or
  // the transfer is over.
  bool piece_ready() const;

  // Ends the transfer now and closes its connection; a consumer waiting in
  // either call, or calling one later, gets HttpClientError.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tunelink
