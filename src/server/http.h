// The local web server's small HTTP framework on Boost.Beast and Asio
// coroutines: a router of exact paths with method sets and a fallback, the
// exchange a handler answers through, and a server with graceful shutdown.
//
// A handler is a coroutine that answers through its Exchange in one of three
// ways.
//
// (a) A complete response:
//
//   router.route("/exit", {Verb::post}, [state](Exchange& ex) -> asio::awaitable<void> {
//     state.event_sender.send(AppEvent::Quit);
//     co_await ex.respond(make_response(ex.request(), Status::ok));
//   });
//
// (b) A body streamed piece by piece. Each write completes only once the
// piece has gone to the socket, so a slow browser slows the producer down:
//
//   HttpResponseHeader header;
//   header.result(Status::ok);
//   header.set(Field::content_type, "text/html");
//   co_await ex.start_body(std::move(header), file_size);  // std::nullopt: chunked
//   while (auto piece = next_piece())                       // e.g. 64 KiB
//     co_await ex.write_body(asio::buffer(*piece));
//   co_await ex.finish_body();
//
// For a HEAD request start_body writes the header only and the writes that
// follow do nothing, so a handler need not tell GET from HEAD. An HTTP/1.0
// request gets a body of unknown length delimited by closing the connection.
//
// (b') A response passed on from elsewhere (the page proxy): pass_on writes
// the header as given, adding nothing of the server's own, and takes the
// framing from the header itself; write_body and finish_body follow as in (b).
//
// (c) A WebSocket upgrade: the handler takes the connection over and starts a
// task of its own on it. From then on the connection is no longer an HTTP
// connection: graceful shutdown does not wait for it.
//
//   router.websocket_route("/radio", [state](Exchange& ex) -> asio::awaitable<void> {
//     UpgradedConnection upgraded = ex.take_over();
//     auto executor = upgraded.stream.get_executor();  // the connection's loop
//     auto task = my_ws_task(std::move(upgraded));     // accepts with upgraded.request
//     asio::co_spawn(executor, std::move(task), asio::detached);
//     co_return;
//   });
//
// A handler that returns without answering or taking over gets status 500. A
// handler that throws before answering gets status 500 and the error is
// logged; one that throws in the middle of a streamed body has its connection
// closed.
//
// Every connection lives on one event loop: an io_context that exactly one
// thread runs. Its handler, and whatever the handler starts on the
// connection's executor, runs on that loop, so nothing a connection owns needs
// a lock or a strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunelink {

using Verb = boost::beast::http::verb;
using Status = boost::beast::http::status;
using Field = boost::beast::http::field;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpResponseHeader = boost::beast::http::response_header<>;

// A response with `status` and an empty body that keeps the connection open
// when the request allows it.
HttpResponse make_response(const HttpRequest& request, Status status);

// Whether a response with `status` has no body by definition (1xx, 204, 304).
bool bodiless_status(unsigned status);

// The current time, and `time`, as an HTTP date (IMF-fixdate, "Sun, 06 Nov
// 1994 08:49:37 GMT"), independent of the locale.
std::string http_date();
std::string http_date(std::time_t time);

// A connection a handler has taken over: the socket stream (its executor is
// the connection's loop) and the request that asked for the upgrade.
struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  HttpRequest request;
};

class Exchange {
 public:
  struct Impl;
  explicit Exchange(Impl& impl) : impl_(impl) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const HttpRequest& request() const;
  // The request target without its query: what the router matched.
  std::string_view path() const;
  // The port the request came in on (the server's listening port).
  std::uint16_t local_port() const;

  // (a) Writes the whole response, with the server's usual headers (length,
  // date) added. Throws the write's system_error.
  boost::asio::awaitable<void> respond(HttpResponse response);

  // (b) Writes the header of a streamed response, with a date: with
  // Content-Length when `content_length` is given, else chunked (HTTP/1.1)
  // or ended by closing the connection (HTTP/1.0).
  boost::asio::awaitable<void> start_body(HttpResponseHeader header,
                                          std::optional<std::uint64_t> content_length);
  // (b') Writes a header received from elsewhere. Its body, if any, is
  // framed as the header says: by its Content-Length, chunked when it says
  // so (HTTP/1.1 requests; an HTTP/1.0 request gets it close-delimited), or
  // else delimited by closing the connection. Nothing is added but what the
  // browser connection's own keep-alive handling needs. `first`, when not
  // empty, is the body's first piece, written together with the header.
  boost::asio::awaitable<void> pass_on(HttpResponseHeader header, boost::asio::const_buffer first = {});
  // Writes one piece of the body; completes when it has been written.
  boost::asio::awaitable<void> write_body(boost::asio::const_buffer piece);
  // Ends the body (the last chunk when chunked).
  boost::asio::awaitable<void> finish_body();

  // Calls `on_gone`, on the connection's loop, if the browser closes or
  // resets its connection before the answer begins, so that a handler
  // still waiting for what to answer can give up. Nothing is read: bytes
  // that come first (the next request) end the watch without a call, and
  // so does the answer. One watch per exchange.
  void watch_peer(std::function<void()> on_gone);

  // (c) Hands the connection to the caller. Allowed once, before any answer.
  UpgradedConnection take_over();

  // Whether an answer has begun (or the connection was taken over).
  bool answered() const;
  // Whether a streamed body was ended with finish_body (or had none).
  bool body_finished() const;

 private:
  Impl& impl_;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Routes by exact, case-sensitive path (the target up to any '?'); a path
// with a slash appended is another path. A request whose path matches a
// route but whose method is not in its set gets 405 with an Allow header
// listing the set ("POST", "GET,HEAD") and an empty body. Paths no route
// matches go to the fallback (404 when there is none).
class Router {
 public:
  // `methods` empty means every method.
  void route(std::string path, std::vector<Verb> methods, Handler handler);
  // Every method reaches the path, but only valid WebSocket upgrade requests
  // reach the handler: others get 405 (not GET) or 400.
  void websocket_route(std::string path, Handler handler);
  // `methods` empty means every method; others get 405 with Allow.
  void fallback(Handler handler, std::vector<Verb> methods = {});

  boost::asio::awaitable<void> dispatch(Exchange& exchange) const;

 private:
  struct Route {
    std::string path;
    std::vector<Verb> methods;
    bool websocket = false;
    Handler handler;
  };
  static boost::asio::awaitable<void> serve(const Route& route, Exchange& exchange);
  std::vector<Route> routes_;
  std::optional<Route> fallback_;
};

// The event loops a server spreads its connections over: the executors of
// io_contexts that exactly one thread runs each. The first is the server's
// own loop (the listener, the shutdown). Tasks on the other loops hold the
// server's state, so whoever destroys the io_contexts destroys the first last.
using Loops = std::vector<boost::asio::any_io_executor>;

// An HTTP/1.1 server over plain TCP. One listener on the server's own loop
// hands each connection to the next loop in turn, where it is served in its
// own task from then on.
class HttpServer {
 public:
  // Binds and listens at once; throws the system_error (address in use...).
  // `loops` must not be empty.
  HttpServer(Loops loops, const boost::asio::ip::tcp::endpoint& endpoint,
             std::shared_ptr<const Router> router);
  // A server on one loop.
  HttpServer(boost::asio::any_io_executor loop, const boost::asio::ip::tcp::endpoint& endpoint,
             std::shared_ptr<const Router> router);
  ~HttpServer();
  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Serves until `shutdown` completes, then shuts down gracefully: stops
  // accepting and closes the listener, lets every request in progress finish
  // its response, closes idle keep-alive connections at once, and waits,
  // without a limit, until every HTTP connection on every loop has ended.
  // Taken-over connections are not waited for. Callable once, from any
  // executor; it runs on the server's own loop.
  boost::asio::awaitable<void> serve(std::function<boost::asio::awaitable<void>()> shutdown);

  // Closes the listener without serving.
  void close();

  // Ends every connection a handler took over that is still open (its
  // owner may have stopped, or may never end it): the peer sees it closed,
  // and the owner's reads see the end of the stream. For after serving.
  boost::asio::awaitable<void> close_taken_over();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tunelink
