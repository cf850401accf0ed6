#include "server/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/chrono.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "core/errors.h"
#include "core/log.h"
#include "server/websocket.h"

namespace tunelink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Request bodies are never looked at: they are read in pieces and dropped.
constexpr std::size_t discard_piece = 16 * 1024;

std::string allow_text(const std::vector<Verb>& methods) {
  std::string out;
  for (Verb verb : methods) {
    if (!out.empty()) out += ',';
    out += bhttp::to_string(verb);
  }
  return out;
}

bool method_allowed(const std::vector<Verb>& methods, Verb verb) {
  if (methods.empty()) return true;
  for (Verb allowed : methods) {
    if (allowed == verb) return true;
  }
  return false;
}

}  // namespace

HttpResponse make_response(const HttpRequest& request, Status status) {
  HttpResponse response{status, request.version()};
  response.keep_alive(request.keep_alive());
  if (!bodiless_status(static_cast<unsigned>(status))) response.content_length(0);
  return response;
}

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

std::string http_date() {
  // Formatted once a second per thread.
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    cached = http_date(now);
    cached_second = now;
  }
  return cached;
}

// fmt's chrono names of days and months are the C locale's unless asked
// for the user's ("{:L...}").
std::string http_date(std::time_t time) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(time));
}

// One HTTP connection: its stream until a handler takes it over, and what
// graceful shutdown needs to know about it. Touched only on its strand.
struct Session {
  asio::any_io_executor executor;
  std::optional<beast::tcp_stream> stream;
  bool idle = false;                // waiting for the first byte of a request
  bool shutdown_requested = false;  // finish the current response, then close

  void request_shutdown() {
    shutdown_requested = true;
    // Only a wait for readiness is ever cancelled here, never a read.
    if (idle && stream) stream->socket().cancel();
  }
};

struct Exchange::Impl {
  // How a streamed body ends.
  enum class Framing { none, length, chunked, close };

  Session& session;
  HttpRequest request;
  std::uint16_t local_port = 0;
  bool answered = false;
  bool taken_over = false;
  bool keep_alive = false;  // of the answer, once answered
  bool body_done = false;
  Framing framing = Framing::none;

  struct Streamed {
    bhttp::response<bhttp::buffer_body> response;
    std::optional<bhttp::response_serializer<bhttp::buffer_body>> serializer;
    bool header_only = false;
  };
  std::unique_ptr<Streamed> streamed;

  beast::tcp_stream& stream() { return *session.stream; }
  bool head() const { return request.method() == Verb::head; }
  bool connection_stays() const { return request.keep_alive() && !session.shutdown_requested; }

  asio::awaitable<void> start(HttpResponseHeader header, Framing how, asio::const_buffer first = {});
};

asio::awaitable<void> Exchange::Impl::start(HttpResponseHeader header, Framing how,
                                            asio::const_buffer first) {
  if (answered || taken_over) throw Error("The request has already been answered");
  answered = true;
  framing = how;
  auto body = std::make_unique<Streamed>();
  body->response.base() = std::move(header);
  if (how == Framing::close) {
    // The end of the body is the end of the connection; the header is left
    // as it is.
    keep_alive = false;
  } else {
    body->response.keep_alive(connection_stays());
    keep_alive = body->response.keep_alive();
  }
  body->response.body().data = nullptr;
  body->response.body().more = how != Framing::none;
  body->header_only = head() || how == Framing::none;
  body->serializer.emplace(body->response);
  streamed = std::move(body);
  if (streamed->header_only || first.size() == 0) {
    co_await bhttp::async_write_header(stream(), *streamed->serializer, use_awaitable);
  } else {
    // The header and the first piece in one write.
    streamed->response.body().data = const_cast<void*>(first.data());
    streamed->response.body().size = first.size();
    beast::error_code ec;
    co_await bhttp::async_write(stream(), *streamed->serializer, asio::redirect_error(use_awaitable, ec));
    if (ec && ec != bhttp::error::need_buffer) throw beast::system_error(ec);
  }
  if (streamed->header_only) body_done = true;
}

const HttpRequest& Exchange::request() const { return impl_.request; }

std::string_view Exchange::path() const {
  std::string_view target = impl_.request.target();
  return target.substr(0, target.find('?'));
}

std::uint16_t Exchange::local_port() const { return impl_.local_port; }

bool Exchange::answered() const { return impl_.answered || impl_.taken_over; }

bool Exchange::body_finished() const { return impl_.body_done; }

asio::awaitable<void> Exchange::respond(HttpResponse response) {
  if (answered()) throw Error("The request has already been answered");
  impl_.answered = true;
  impl_.body_done = true;
  if (bodiless_status(response.result_int())) {
    response.erase(Field::content_length);
    response.body().clear();
  } else if (!(impl_.head() && response.body().empty() && response.has_content_length())) {
    response.prepare_payload();
  }
  if (response.count(Field::date) == 0) response.set(Field::date, http_date());
  response.keep_alive(impl_.connection_stays());
  impl_.keep_alive = response.keep_alive();
  if (impl_.head()) {
    bhttp::response_serializer<bhttp::string_body> serializer{response};
    co_await bhttp::async_write_header(impl_.stream(), serializer, use_awaitable);
  } else {
    co_await bhttp::async_write(impl_.stream(), response, use_awaitable);
  }
}

asio::awaitable<void> Exchange::start_body(HttpResponseHeader header,
                                           std::optional<std::uint64_t> content_length) {
  header.version(impl_.request.version());
  if (header.count(Field::date) == 0) header.set(Field::date, http_date());
  Impl::Framing framing = Impl::Framing::length;
  if (content_length) {
    header.set(Field::content_length, std::to_string(*content_length));
  } else if (impl_.request.version() >= 11) {
    header.set(Field::transfer_encoding, "chunked");
    framing = Impl::Framing::chunked;
  } else {
    framing = Impl::Framing::close;
  }
  co_await impl_.start(std::move(header), framing);
}

asio::awaitable<void> Exchange::pass_on(HttpResponseHeader header, asio::const_buffer first) {
  header.version(impl_.request.version());
  Impl::Framing framing = Impl::Framing::close;
  bhttp::response<bhttp::empty_body> probe{std::move(header)};
  if (bodiless_status(probe.result_int())) {
    framing = Impl::Framing::none;
  } else if (probe.has_content_length()) {
    framing = Impl::Framing::length;
  } else if (probe.chunked()) {
    if (impl_.request.version() >= 11) {
      framing = Impl::Framing::chunked;
    } else {
      // HTTP/1.0 cannot read chunks: the body goes out as it is, up to the close.
      probe.erase(Field::transfer_encoding);
    }
  }
  co_await impl_.start(std::move(probe.base()), framing, first);
}

asio::awaitable<void> Exchange::write_body(asio::const_buffer piece) {
  if (!impl_.streamed) throw Error("write_body before start_body");
  if (impl_.streamed->header_only || piece.size() == 0) co_return;
  auto& body = impl_.streamed->response.body();
  body.data = const_cast<void*>(piece.data());
  body.size = piece.size();
  body.more = true;
  beast::error_code ec;
  co_await bhttp::async_write(impl_.stream(), *impl_.streamed->serializer,
                              asio::redirect_error(use_awaitable, ec));
  // need_buffer means the piece is out and the serializer wants the next one.
  if (ec && ec != bhttp::error::need_buffer) throw beast::system_error(ec);
}

asio::awaitable<void> Exchange::finish_body() {
  if (!impl_.streamed) throw Error("finish_body before start_body");
  if (impl_.body_done) co_return;
  auto& body = impl_.streamed->response.body();
  body.data = nullptr;
  body.size = 0;
  body.more = false;
  co_await bhttp::async_write(impl_.stream(), *impl_.streamed->serializer, use_awaitable);
  impl_.body_done = true;
}

UpgradedConnection Exchange::take_over() {
  if (answered()) throw Error("The request has already been answered");
  impl_.taken_over = true;
  UpgradedConnection upgraded{std::move(*impl_.session.stream), std::move(impl_.request)};
  impl_.session.stream.reset();
  return upgraded;
}

// --- Router ---

void Router::route(std::string path, std::vector<Verb> methods, Handler handler) {
  routes_.push_back(Route{std::move(path), std::move(methods), false, std::move(handler)});
}

void Router::websocket_route(std::string path, Handler handler) {
  routes_.push_back(Route{std::move(path), {}, true, std::move(handler)});
}

void Router::fallback(Handler handler, std::vector<Verb> methods) {
  fallback_ = Route{{}, std::move(methods), false, std::move(handler)};
}

asio::awaitable<void> Router::serve(const Route& route, Exchange& exchange) {
  const HttpRequest& request = exchange.request();
  if (!method_allowed(route.methods, request.method())) {
    HttpResponse response = make_response(request, Status::method_not_allowed);
    response.set(Field::allow, allow_text(route.methods));
    co_await exchange.respond(std::move(response));
    co_return;
  }
  if (route.websocket) {
    if (std::optional<HttpResponse> refusal = websocket_refusal(request)) {
      co_await exchange.respond(std::move(*refusal));
      co_return;
    }
  }
  co_await route.handler(exchange);
}

asio::awaitable<void> Router::dispatch(Exchange& exchange) const {
  std::string_view path = exchange.path();
  for (const Route& route : routes_) {
    if (route.path == path) {
      co_await serve(route, exchange);
      co_return;
    }
  }
  if (fallback_) {
    co_await serve(*fallback_, exchange);
    co_return;
  }
  co_await exchange.respond(make_response(exchange.request(), Status::not_found));
}

// --- Server ---

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  asio::any_io_executor workers;
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  asio::steady_timer drained;  // cancelled to wake serve() when the count may be zero

  std::mutex mutex;  // guards what follows
  bool stopping = false;
  bool accepting = false;
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;

  State(asio::any_io_executor ex, std::shared_ptr<const Router> r)
      : workers(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        router(std::move(r)),
        drained(strand, asio::steady_timer::time_point::max()) {}

  // Registers a new connection; true when shutdown has already begun.
  bool add(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex);
    sessions.emplace(session.get(), session);
    return stopping;
  }

  void remove(Session* session) {
    std::lock_guard lock(mutex);
    sessions.erase(session);
    if (stopping && sessions.empty()) wake();
  }

  bool finished() {
    std::lock_guard lock(mutex);
    return stopping && !accepting && sessions.empty();
  }

  void wake() {
    asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
  }

  // On the strand.
  void begin_shutdown() {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      for (auto& [ptr, session] : sessions) open.push_back(session);
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& session : open) {
      asio::post(session->executor, [session] { session->request_shutdown(); });
    }
    wake();
  }
};

namespace {

using ServerState = HttpServer::State;

asio::awaitable<void> write_error_and_close(Session& session, Status status) {
  HttpResponse response{status, 11};
  response.keep_alive(false);
  response.content_length(0);
  response.set(Field::date, http_date());
  beast::error_code ec;
  co_await bhttp::async_write(*session.stream, response, asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<void> serve_session(std::shared_ptr<ServerState> server, std::shared_ptr<Session> session) {
  std::shared_ptr<const Router> router = server->router;
  beast::flat_buffer buffer;
  std::uint16_t local_port = 0;
  {
    beast::error_code ec;
    auto local = session->stream->socket().local_endpoint(ec);
    if (!ec) local_port = local.port();
  }
  bool taken_over = false;
  bool abort = false;
  while (!session->shutdown_requested) {
    beast::error_code ec;
    if (buffer.size() == 0) {
      // Idle between requests: a graceful shutdown closes the connection now.
      session->idle = true;
      co_await session->stream->socket().async_wait(tcp::socket::wait_read,
                                                    asio::redirect_error(use_awaitable, ec));
      session->idle = false;
      if (ec || session->shutdown_requested) break;
    }
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    co_await bhttp::async_read_header(*session->stream, buffer, parser,
                                      asio::redirect_error(use_awaitable, ec));
    if (ec == bhttp::error::end_of_stream) break;
    if (ec == bhttp::error::header_limit) {
      co_await write_error_and_close(*session, Status::request_header_fields_too_large);
      break;
    }
    if (ec) {
      // A malformed request gets its answer; a failed socket just closes.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        co_await write_error_and_close(*session, Status::bad_request);
      }
      break;
    }
    if (!parser.is_done()) {
      // A client that waits for leave to send its body gets it at once.
      auto expect = parser.get().find(Field::expect);
      if (parser.get().version() >= 11 && expect != parser.get().end() &&
          beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(*session->stream, asio::buffer(go_on),
                                   asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      // No handler looks at a request body: it is read and dropped, whatever its size.
      char scratch[discard_piece];
      while (!ec && !parser.is_done()) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        co_await bhttp::async_read(*session->stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
      }
      if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
            ec != bhttp::error::partial_message) {
          co_await write_error_and_close(*session, Status::bad_request);
        }
        break;
      }
    }

    Exchange::Impl impl{*session,   HttpRequest(std::move(parser.release().base())),
                        local_port, false,
                        false,      false,
                        false,      Exchange::Impl::Framing::none,
                        nullptr};
    Exchange exchange{impl};
    std::exception_ptr failure;
    try {
      co_await router->dispatch(exchange);
    } catch (...) {
      failure = std::current_exception();
    }
    if (impl.taken_over) {
      taken_over = true;
      break;
    }
    if (failure) {
      if (impl.answered) break;  // the connection is in an unknown state
      TL_ERROR(log::target::server, "Request handler failed: {}", fmt::join(error_chain(failure), ": "));
      co_await write_error_and_close(*session, Status::internal_server_error);
      break;
    }
    if (!impl.answered) {
      try {
        co_await exchange.respond(make_response(exchange.request(), Status::internal_server_error));
      } catch (...) {
        break;
      }
    }
    if (impl.streamed && !impl.body_done) {
      // An unfinished body cannot be continued. Where only the end of the
      // connection marks the end of the body, a reset tells the browser it
      // is incomplete.
      abort = impl.framing == Exchange::Impl::Framing::close;
      break;
    }
    if (!impl.keep_alive) break;
  }
  if (!taken_over && session->stream) {
    beast::error_code ignored;
    if (abort) {
      session->stream->socket().set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      session->stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    session->stream->socket().close(ignored);
  }
  session->stream.reset();
  server->remove(session.get());
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> server) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await server->acceptor.async_accept(asio::make_strand(server->workers),
                                                                asio::redirect_error(use_awaitable, ec));
    {
      std::lock_guard lock(server->mutex);
      if (server->stopping) break;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors or memory: pause instead of spinning.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        asio::steady_timer pause(server->strand, std::chrono::seconds(1));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      continue;
    }
    // Responses go out in pieces; without this the last piece of a streamed
    // body waits for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>();
    session->executor = socket.get_executor();
    session->stream.emplace(std::move(socket));
    bool stopping = server->add(session);
    if (stopping) session->shutdown_requested = true;
    asio::co_spawn(session->executor, serve_session(server, session), asio::detached);
  }
  {
    std::lock_guard lock(server->mutex);
    server->accepting = false;
  }
  server->wake();
}

asio::awaitable<void> watch_shutdown(std::shared_ptr<ServerState> server,
                                     std::function<asio::awaitable<void>()> shutdown) {
  try {
    co_await shutdown();
  } catch (...) {
    // A failing signal stops the server like a completed one.
  }
  server->begin_shutdown();
}

asio::awaitable<void> serve_on_strand(std::shared_ptr<ServerState> server,
                                      std::function<asio::awaitable<void>()> shutdown) {
  {
    std::lock_guard lock(server->mutex);
    server->accepting = true;
  }
  asio::co_spawn(server->strand, accept_loop(server), asio::detached);
  asio::co_spawn(server->strand, watch_shutdown(server, std::move(shutdown)), asio::detached);
  while (!server->finished()) {
    beast::error_code ec;
    server->drained.expires_at(asio::steady_timer::time_point::max());
    co_await server->drained.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor workers, const tcp::endpoint& endpoint,
                       std::shared_ptr<const Router> router)
    : state_(std::make_shared<State>(std::move(workers), std::move(router))) {
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() = default;
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;

tcp::endpoint HttpServer::local_endpoint() const { return state_->acceptor.local_endpoint(); }

void HttpServer::close() {
  beast::error_code ignored;
  state_->acceptor.close(ignored);
}

asio::awaitable<void> HttpServer::serve(std::function<asio::awaitable<void>()> shutdown) {
  auto task = serve_on_strand(state_, std::move(shutdown));
  co_await asio::co_spawn(state_->strand, std::move(task), use_awaitable);
}

}  // namespace tunelink
