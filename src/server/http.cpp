#include "server/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/chrono.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <span>
#include <unordered_set>

#include "core/errors.h"
#include "core/log.h"
#include "server/coro.h"
#include "server/websocket.h"

namespace tunelink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Request bodies are never looked at: they are read in pieces and dropped.
constexpr std::size_t discard_piece = std::size_t{16} * 1024;
// The most one read of a request takes in, as Beast's own reads.
constexpr std::size_t max_request_read = std::size_t{64} * 1024;
// How long the listener waits before it tries again to accept a connection
// it had no descriptor for.
constexpr auto accept_retry_pause = std::chrono::milliseconds(50);

std::string allow_text(const std::vector<Verb>& methods) {
  std::string out;
  for (Verb verb : methods) {
    if (!out.empty()) out += ',';
    out += bhttp::to_string(verb);
  }
  return out;
}

// A response header as it goes out: the status line, each field as it
// stands, the blank line.
std::string header_text(const HttpResponseHeader& header) {
  std::string text;
  text.reserve(256);
  text += "HTTP/";
  text += static_cast<char>('0' + header.version() / 10);
  text += '.';
  text += static_cast<char>('0' + header.version() % 10);
  text += ' ';
  char code[12];
  auto [end, ec] = std::to_chars(code, code + sizeof code, header.result_int());
  text.append(code, end);
  text += ' ';
  text += header.reason();
  text += "\r\n";
  for (const auto& field : header) {
    text += field.name_string();
    text += ": ";
    text += field.value();
    text += "\r\n";
  }
  text += "\r\n";
  return text;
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

// The sockets a loop's handlers took over. The server cannot know when
// their new owners close them, so each is known by its descriptor and by
// the socket that descriptor named then: a descriptor that names another
// socket now (closed, and its number reused) is no longer ours. Touched on
// its loop only.
class TakenOver {
 public:
  void add(int descriptor) {
    if (entries_.size() >= prune_at_) {
      std::erase_if(entries_, [](const Entry& entry) { return !entry.still_open(); });
      prune_at_ = std::max<std::size_t>(64, 2 * entries_.size());
    }
    Entry entry{descriptor};
    if (entry.identify()) entries_.push_back(entry);
  }

  // Ends each connection still open: the peer sees it closed, and its owner
  // sees the end of the stream and ends in its turn. The descriptors stay
  // with their owners, who close them.
  void shut_all() {
    for (const Entry& entry : entries_) {
      if (entry.still_open()) ::shutdown(entry.descriptor, SHUT_RDWR);
    }
    entries_.clear();
  }

 private:
  struct Entry {
    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;

    bool identify() {
      struct stat status {};
      if (::fstat(descriptor, &status) != 0) return false;
      device = status.st_dev;
      inode = status.st_ino;
      return true;
    }
    bool still_open() const {
      struct stat status {};
      return ::fstat(descriptor, &status) == 0 && status.st_dev == device && status.st_ino == inode;
    }
  };
  std::vector<Entry> entries_;
  std::size_t prune_at_ = 64;
};

// One HTTP connection: its stream until a handler takes it over, and what
// graceful shutdown needs to know about it. Touched only on its loop.
struct Session {
  std::size_t loop = 0;             // the index of its loop among the server's
  TakenOver* taken_over = nullptr;  // its loop's
  std::optional<beast::tcp_stream> stream;
  bool idle = false;                // reading the first bytes of a request
  bool shutdown_requested = false;  // finish the current response, then close

  void request_shutdown() {
    shutdown_requested = true;
    // Only the raw read of a request's first bytes is ever cancelled here,
    // never a parse in progress.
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

  bool streaming = false;    // start_body or pass_on wrote the header
  bool header_only = false;  // of a streamed answer: its body is not sent
  // The watch_peer call still to make; emptied once the answer begins.
  std::shared_ptr<std::function<void()>> peer_watch = nullptr;

  ~Impl() { end_peer_watch(); }
  void end_peer_watch() {
    if (peer_watch) *peer_watch = nullptr;
  }

  beast::tcp_stream& stream() { return *session.stream; }
  bool head() const { return request.method() == Verb::head; }
  bool connection_stays() const { return request.keep_alive() && !session.shutdown_requested; }

  asio::awaitable<void> start(HttpResponseHeader header, Framing how, asio::const_buffer first = {});
  asio::awaitable<void> send(asio::const_buffer before, asio::const_buffer piece);
};

asio::awaitable<void> Exchange::Impl::start(HttpResponseHeader header, Framing how,
                                            asio::const_buffer first) {
  if (answered || taken_over) throw Error("The request has already been answered");
  answered = true;
  end_peer_watch();
  framing = how;
  bhttp::response<bhttp::empty_body> message{std::move(header)};
  if (how == Framing::close) {
    // The end of the body is the end of the connection; the header is left
    // as it is.
    keep_alive = false;
  } else {
    message.keep_alive(connection_stays());
    keep_alive = message.keep_alive();
  }
  streaming = true;
  header_only = head() || how == Framing::none;
  if (header_only) body_done = true;
  std::string text = header_text(message.base());
  co_await send(asio::buffer(text), header_only ? asio::const_buffer{} : first);
}

// What goes out for `piece` of a streamed body, after `before` (the header,
// when the first piece goes with it).
asio::awaitable<void> Exchange::Impl::send(asio::const_buffer before, asio::const_buffer piece) {
  std::array<asio::const_buffer, 4> out{before};
  std::size_t count = 1;
  char size_line[24];
  if (piece.size() != 0 && framing == Framing::chunked) {
    auto [end, ec] = std::to_chars(size_line, size_line + sizeof size_line - 2, piece.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    out[count++] = asio::buffer(size_line, static_cast<std::size_t>(end - size_line));
    out[count++] = piece;
    out[count++] = asio::buffer("\r\n", 2);
  } else if (piece.size() != 0) {
    out[count++] = piece;
  }
  auto [ec, size] = co_await asio::async_write(stream().socket(), std::span(out.data(), count), as_result);
  if (ec) throw beast::system_error(ec);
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
  impl_.end_peer_watch();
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
  if (!impl_.streaming) throw Error("write_body before start_body");
  if (impl_.header_only || piece.size() == 0) co_return;
  co_await impl_.send({}, piece);
}

asio::awaitable<void> Exchange::finish_body() {
  if (!impl_.streaming) throw Error("finish_body before start_body");
  if (impl_.body_done) co_return;
  // Only a chunked body has an end of its own.
  if (impl_.framing == Impl::Framing::chunked) co_await impl_.send(asio::buffer("0\r\n\r\n", 5), {});
  impl_.body_done = true;
}

void Exchange::watch_peer(std::function<void()> on_gone) {
  if (answered() || impl_.peer_watch) return;
  auto call = std::make_shared<std::function<void()>>(std::move(on_gone));
  impl_.peer_watch = call;
  tcp::socket& socket = impl_.stream().socket();
  int fd = socket.native_handle();
  socket.async_wait(tcp::socket::wait_read, [call, fd](beast::error_code ec) {
    if (!*call || ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Readable: the end of the connection, its reset, or the next request.
      char byte = 0;
      ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    }
    auto gone = std::move(*call);
    *call = nullptr;
    gone();
  });
}

UpgradedConnection Exchange::take_over() {
  if (answered()) throw Error("The request has already been answered");
  impl_.taken_over = true;
  impl_.end_peer_watch();
  impl_.session.taken_over->add(impl_.session.stream->socket().native_handle());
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
  Loops loops;
  tcp::acceptor acceptor;  // on the server's own loop, loops.front()
  tcp protocol = tcp::v4();
  std::shared_ptr<const Router> router;
  WakeSignal drained;  // on the server's loop: the shutdown may be complete

  // Touched on the server's loop only.
  bool accepting = false;
  std::size_t next_loop = 0;
  bool resource_shortage_logged = false;

  // Read on every loop.
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};  // HTTP connections accepted and not yet ended

  // The open connections of each loop, each set touched on its own loop only.
  std::vector<std::unordered_set<Session*>> sessions;
  // The connections handlers took over on each loop, likewise.
  std::vector<TakenOver> taken_over;

  State(Loops l, std::shared_ptr<const Router> r)
      : loops(std::move(l)),
        acceptor(loops.front()),
        router(std::move(r)),
        drained(loops.front()),
        sessions(loops.size()),
        taken_over(loops.size()) {}

  const asio::any_io_executor& own_loop() const { return loops.front(); }

  bool finished() const { return stopping && !accepting && open == 0; }

  // On the connection's loop, as it begins.
  void add(Session& session) {
    sessions[session.loop].insert(&session);
    // Set before the shutdown swept this loop, so either the sweep finds the
    // connection or the connection sees this.
    if (stopping) session.shutdown_requested = true;
  }

  // On the connection's loop, as it ends.
  void remove(Session& session) {
    sessions[session.loop].erase(&session);
    if (open.fetch_sub(1) == 1 && stopping) {
      asio::post(own_loop(), [self = shared_from_this()] { self->drained.notify(); });
    }
  }

  // On the server's loop.
  void begin_shutdown() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (std::size_t loop = 0; loop < loops.size(); ++loop) {
      asio::post(loops[loop], [self = shared_from_this(), loop] {
        for (Session* session : self->sessions[loop]) session->request_shutdown();
      });
    }
    drained.notify();
  }
};

namespace {

using ServerState = HttpServer::State;

asio::awaitable<void> write_error_and_close(Session& session, Status status) {
  HttpResponse response{status, 11};
  response.keep_alive(false);
  response.content_length(0);
  response.set(Field::date, http_date());
  co_await bhttp::async_write(*session.stream, response, as_result);
}

// Parses the head of a request from the bytes in `buffer`; need_more when
// they do not hold all of it.
beast::error_code parse_header(bhttp::request_parser<bhttp::buffer_body>& parser,
                               beast::flat_buffer& buffer) {
  beast::error_code ec;
  while (!parser.is_header_done()) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return bhttp::error::need_more;
  }
  return ec;
}

// The last transfer coding listed over every Transfer-Encoding field, empty
// when the last list is empty.
std::string_view last_transfer_coding(const bhttp::request_header<>& header) {
  std::string_view last;
  for (auto [field, end] = header.equal_range(Field::transfer_encoding); field != end; ++field) {
    std::string_view codings = field->value();
    last = {};
    while (!codings.empty()) {
      std::size_t comma = codings.find(',');
      std::string_view coding = codings.substr(0, comma);
      codings = comma == std::string_view::npos ? std::string_view{} : codings.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) last = coding;
    }
  }
  return last;
}

// Whether the request's head says unambiguously where it ends and whom it
// is for (RFC 9112 sections 3.2 and 6.3). A Transfer-Encoding whose last
// coding is not chunked, or one in an HTTP/1.0 request, leaves the length
// of the body unknown (the parser would take it for no body, and the body
// for the next request); an HTTP/1.1 request needs exactly one Host.
bool framing_clear(const bhttp::request_header<>& header) {
  if (header.count(Field::transfer_encoding) != 0) {
    if (header.version() < 11) return false;
    if (!beast::iequals(last_transfer_coding(header), "chunked")) return false;
  }
  return header.version() < 11 || header.count(Field::host) == 1;
}

bool parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// On the connection's loop, from its first byte to its end.
asio::awaitable<void> serve_session(std::shared_ptr<ServerState> server, std::shared_ptr<Session> session) {
  server->add(*session);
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
  auto request_arrived = [&session] {
    beast::error_code ignored;
    return session->stream->socket().available(ignored) > 0;
  };
  // A connection whose loop starts it only after the shutdown began still
  // answers the request it brought with it.
  for (bool first = true; first || !session->shutdown_requested; first = false) {
    if (buffer.size() == 0) {
      if (session->shutdown_requested && !request_arrived()) break;
      // Idle between requests: a graceful shutdown closes the connection now.
      // The first bytes are read straight from the socket: a cancelled
      // read of the socket consumes nothing, where a cancelled parse could
      // lose what it had taken in.
      session->idle = true;
      auto [waited, size] = co_await session->stream->socket().async_read_some(
          buffer.prepare(beast::read_size(buffer, max_request_read)), as_result);
      session->idle = false;
      buffer.commit(size);
      if (waited == asio::error::operation_aborted) {
        // A request whose first bytes are here already is in progress, not
        // idle, even when the shutdown cancelled the read just before they
        // came: it gets its answer.
        if (!request_arrived()) break;
      } else if (waited) {
        break;  // the client closed the connection, or it failed
      }
    }
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    // A head that came whole with the bytes read so far is parsed at once;
    // only one still coming is read on.
    beast::error_code read = parse_header(parser, buffer);
    if (read == bhttp::error::need_more) {
      auto [ec, header_size] = co_await bhttp::async_read_header(*session->stream, buffer, parser, as_result);
      read = ec;
    }
    if (read == bhttp::error::end_of_stream) break;
    if (read == bhttp::error::header_limit) {
      co_await write_error_and_close(*session, Status::request_header_fields_too_large);
      break;
    }
    if (read) {
      // A malformed request gets its answer; a failed socket just closes.
      if (parse_error(read)) co_await write_error_and_close(*session, Status::bad_request);
      break;
    }
    if (!framing_clear(parser.get())) {
      // Where this request ends is unsure, so nothing after it can be
      // trusted to be the next one: answer and close.
      co_await write_error_and_close(*session, Status::bad_request);
      break;
    }
    if (!parser.is_done()) {
      // A client that waits for leave to send its body gets it at once.
      auto expect = parser.get().find(Field::expect);
      if (parser.get().version() >= 11 && expect != parser.get().end() &&
          beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wrote, size] = co_await asio::async_write(*session->stream, asio::buffer(go_on), as_result);
        if (wrote) break;
      }
      // No handler looks at a request body: it is read and dropped, whatever its size.
      char scratch[discard_piece];
      beast::error_code body_error;
      while (!body_error && !parser.is_done()) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        auto [ec, size] = co_await bhttp::async_read(*session->stream, buffer, parser, as_result);
        body_error = ec == bhttp::error::need_buffer ? beast::error_code{} : ec;
      }
      if (body_error) {
        if (parse_error(body_error) && body_error != bhttp::error::partial_message) {
          co_await write_error_and_close(*session, Status::bad_request);
        }
        break;
      }
    }

    Exchange::Impl impl{*session,   HttpRequest(std::move(parser.release().base())),
                        local_port, false,
                        false,      false,
                        false,      Exchange::Impl::Framing::none,
                        false,      false};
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
      TL_ERROR(log::target::server, "Request handler failed: {}", error_line(failure));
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
    if (impl.streaming && !impl.body_done) {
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
  server->remove(*session);
}

// An accept that failed for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM): it succeeds again once some are free.
bool out_of_resources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// On the server's loop. Each socket is accepted here and handed, as its
// descriptor, to the loop whose turn it is, where everything of the
// connection's own happens. (Accepting straight onto the other loop would
// leave that loop's socket in this loop's pending accept: a loop could then
// no longer be destroyed before the other.)
asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> server) {
  while (true) {
    auto [ec, accepted] = co_await server->acceptor.async_accept(as_result);
    if (server->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (out_of_resources(ec)) {
        // The connection waits in the listen queue until a descriptor (or
        // memory) frees up; pause briefly instead of spinning on it. Said
        // once: at the limit it happens at every retry.
        if (!server->resource_shortage_logged) {
          server->resource_shortage_logged = true;
          TL_WARN(log::target::server, "Cannot accept connections for now, retrying: {}", ec.message());
        }
        asio::steady_timer pause(server->own_loop(), accept_retry_pause);
        co_await pause.async_wait(as_result);
      }
      continue;
    }
    std::size_t loop = server->next_loop;
    server->next_loop = (loop + 1) % server->loops.size();
    tcp::socket socket(server->loops[loop]);
    tcp::socket::native_handle_type descriptor = accepted.release(ec);
    if (!ec) socket.assign(server->protocol, descriptor, ec);
    if (ec) {
      ::close(descriptor);
      continue;
    }
    // Responses go out in pieces; without this the last piece of a streamed
    // body waits for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>();
    session->loop = loop;
    session->taken_over = &server->taken_over[loop];
    session->stream.emplace(std::move(socket));
    ++server->open;
    asio::co_spawn(server->loops[loop], serve_session(server, std::move(session)), asio::detached);
  }
  server->accepting = false;
  server->drained.notify();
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

// On the server's loop.
asio::awaitable<void> serve_on_own_loop(std::shared_ptr<ServerState> server,
                                        std::function<asio::awaitable<void>()> shutdown) {
  server->accepting = true;
  asio::co_spawn(server->own_loop(), accept_loop(server), asio::detached);
  asio::co_spawn(server->own_loop(), watch_shutdown(server, std::move(shutdown)), asio::detached);
  while (!server->finished()) co_await server->drained.wait();
}

}  // namespace

HttpServer::HttpServer(Loops loops, const tcp::endpoint& endpoint, std::shared_ptr<const Router> router) {
  if (loops.empty()) throw Error("A server needs at least one event loop");
  state_ = std::make_shared<State>(std::move(loops), std::move(router));
  state_->protocol = endpoint.protocol();
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpServer::HttpServer(asio::any_io_executor loop, const tcp::endpoint& endpoint,
                       std::shared_ptr<const Router> router)
    : HttpServer(Loops{std::move(loop)}, endpoint, std::move(router)) {}

asio::awaitable<void> HttpServer::close_taken_over() {
  std::shared_ptr<State> state = state_;
  for (std::size_t loop = 0; loop < state->loops.size(); ++loop) {
    auto shut = [](std::shared_ptr<State> server, std::size_t index) -> asio::awaitable<void> {
      server->taken_over[index].shut_all();
      co_return;
    };
    auto task = shut(state, loop);
    co_await asio::co_spawn(state->loops[loop], std::move(task), use_awaitable);
  }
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
  auto task = serve_on_own_loop(state_, std::move(shutdown));
  co_await asio::co_spawn(state_->own_loop(), std::move(task), use_awaitable);
}

}  // namespace tunelink
