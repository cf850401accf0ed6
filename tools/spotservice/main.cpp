// spotservice: a stand-in for the remote spot service, over HTTPS and WSS
// with the certificate it is given. It serves the development web
// application and a few paths that tests and benchmarks drive:
//
//   /echo               the request it got, as JSON (method, target, headers, body size)
//   /status/<code>      that status with a short body
//   /redirect/<n>       n redirects in a row, then 200 "redirected"
//   /headers            repeated and unusual headers
//   /big?bytes=<n>      n bytes, chunked (add &length=1 for a Content-Length)
//   /stats              large bodies being sent right now, "/spots_ws" listeners
//   /cut                promises 1000 bytes, sends 10 and drops the connection
//   /omnirig-error      the page shown when the radio cannot be connected
//   /spots              the spots submitted so far, as a JSON array
//   /spots_ws           WebSocket: every submitted spot is pushed to every client
//   /submit_spot        WebSocket: each text message is a spot to submit
//
// Usage: spotservice --port P --cert FILE --key FILE --root DIR [--threads N]
// Prints "listening on <port>" once it accepts connections.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/media_types.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<beast::tcp_stream>;

namespace {

// Port 0 lets the system pick a free port; serve prints the port actually bound.
struct Options {
  unsigned short port = 0;
  std::string cert, key, root = ".";
  unsigned threads = 1;
};

// Returns the value of the first pair whose name matches, without decoding: for
// "/big?bytes=10&length=1" and "length" it gives "1". It returns empty when there is no query, no
// such name, or the pair has no "=".
std::string query_value(std::string_view target, std::string_view name) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// The WebSocket clients of "/spots_ws" and the spots submitted so far.
class SpotHub {
 public:
  // outbox and writing are only touched by push and its writer, which both run on the stream's
  // executor, a strand made per connection by listen.
  struct Client {
    websocket::stream<TlsStream> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    explicit Client(TlsStream stream) : ws(std::move(stream)) {}
  };

  // The hub keeps only weak references, so a client lives while its session or a pending write
  // holds it.
  void add(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
  }
  void remove(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(mutex_);
    // Drops this client and also prunes any entries that have already expired.
    clients_.remove_if([&](const std::weak_ptr<Client>& c) { return c.lock() == client || c.expired(); });
  }
  // Records the spot and copies the live clients under the lock, then posts outside it, so no
  // write runs under the hub mutex. Each client gets spots in the order they were posted to its
  // executor.
  void submit(const std::string& spot) {
    std::vector<std::shared_ptr<Client>> targets;
    {
      std::lock_guard lock(mutex_);
      spots_.push_back(spot);
      for (auto& weak : clients_) {
        if (auto client = weak.lock()) targets.push_back(client);
      }
    }
    for (auto& client : targets) {
      asio::post(client->ws.get_executor(), [client, spot] { push(client, spot); });
    }
  }
  std::size_t listeners() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Counts only unexpired entries; a client stays counted until its session removes it.
    for (auto& weak : clients_) count += weak.expired() ? 0 : 1;
    return count;
  }
  std::string spots_json() {
    std::lock_guard lock(mutex_);
    std::string out = "[";
    for (std::size_t i = 0; i < spots_.size(); ++i) out += (i ? "," : "") + spots_[i];
    return out + "]";
  }

 private:
  // Runs on the client's strand: one write at a time, in order.
  static void push(const std::shared_ptr<Client>& client, std::string spot) {
    // A spot queued while a writer is awaiting is sent by that same writer, because its loop
    // checks the outbox again after each write.
    client->outbox.push_back(std::move(spot));
    // At most one writer per client, since a WebSocket stream allows one write in flight.
    if (client->writing) return;
    client->writing = true;
    // The lambda captures the client, keeping the stream alive until the writer finishes.
    auto writer = [client]() -> asio::awaitable<void> {
      while (!client->outbox.empty()) {
        std::string next = std::move(client->outbox.front());
        client->outbox.pop_front();
        client->ws.text(true);
        boost::system::error_code ec;
        co_await client->ws.async_write(asio::buffer(next), asio::redirect_error(use_awaitable, ec));
        // On a write error the writer stops and clears writing; spots left in the outbox wait for
        // the next push, which starts a new writer.
        if (ec) break;
      }
      client->writing = false;
    };
    asio::co_spawn(client->ws.get_executor(), std::move(writer), asio::detached);
  }

  std::mutex mutex_;
  std::list<std::weak_ptr<Client>> clients_;
  std::vector<std::string> spots_;
};

struct Service {
  Options options;
  ssl::context tls{ssl::context::tls_server};
  SpotHub hub;
};

// keep_alive follows the request, and prepare_payload sets Content-Length from the body.
http::response<http::string_body> text_response(const http::request<http::string_body>& request,
                                                http::status status, std::string body,
                                                std::string_view type = "text/plain") {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// If the accept throws, the exception reaches session's catch and the client is never added to the
// hub.
asio::awaitable<void> spots_ws_session(Service& service, TlsStream stream,
                                       http::request<http::string_body> request) {
  auto client = std::make_shared<SpotHub::Client>(std::move(stream));
  co_await client->ws.async_accept(request, use_awaitable);
  service.hub.add(client);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Reads only to notice the peer leaving, discarding any messages. Any read error, including a
  // normal close, ends the loop and takes the client out of the hub.
  while (!ec) {
    co_await client->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    buffer.clear();
  }
  service.hub.remove(client);
}

asio::awaitable<void> submit_spot_session(Service& service, TlsStream stream,
                                          http::request<http::string_body> request) {
  websocket::stream<TlsStream> ws(std::move(stream));
  co_await ws.async_accept(request, use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Each text message is submitted as is and binary messages are ignored; spots_json joins spots
    // unchanged, so the array is valid JSON only when every spot is.
    if (ws.got_text()) service.hub.submit(beast::buffers_to_string(buffer.data()));
    buffer.clear();
  }
}

// Large bodies being sent right now, for tests that check a transfer ends.
std::atomic<int> big_active{0};

// Counts a large body for its whole lifetime, so the count also drops when a write throws and the
// coroutine unwinds.
struct CountActive {
  CountActive() { ++big_active; }
  ~CountActive() { --big_active; }
  CountActive(const CountActive&) = delete;
  CountActive& operator=(const CountActive&) = delete;
};

// Sends the head, then the body in 64 KiB pieces. For bytes=100000 that is 65536 and then 34464.
// In chunked mode each piece is one chunk and a last chunk ends the body; bytes=0 sends only the
// head, or the head and the last chunk.
asio::awaitable<void> send_big(TlsStream& stream, const http::request<http::string_body>& request,
                               std::uint64_t bytes, bool with_length) {
  CountActive counting;
  http::response<http::empty_body> response(http::status::ok, request.version());
  response.set(http::field::content_type, "application/octet-stream");
  if (with_length) {
    response.content_length(bytes);
  } else {
    response.chunked(true);
  }
  response.keep_alive(request.keep_alive());
  http::response_serializer<http::empty_body> serializer(response);
  co_await http::async_write_header(stream, serializer, use_awaitable);
  std::string piece(std::size_t{64} * 1024, '\0');
  // The piece is filled once with "abc…z" repeated and reused for every write.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  std::uint64_t left = bytes;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (with_length) {
      co_await asio::async_write(stream, asio::buffer(piece.data(), n), use_awaitable);
    } else {
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece.data(), n)), use_awaitable);
    }
    left -= n;
  }
  if (!with_length) co_await asio::async_write(stream, http::make_chunk_last(), use_awaitable);
}

asio::awaitable<bool> write_response(TlsStream& stream, http::response<http::string_body> response) {
  // keep_alive is read before the response is moved into the write.
  bool keep = response.keep_alive();
  co_await http::async_write(stream, response, use_awaitable);
  co_return keep;
}

// Answers one plain HTTP request; false when the connection must end.
asio::awaitable<bool> answer(Service& service, TlsStream& stream,
                             const http::request<http::string_body>& request) {
  std::string_view target = request.target();
  // The path excludes the query, so "/big?bytes=5" matches "/big".
  std::string_view path = target.substr(0, target.find('?'));

  if (path == "/echo") {
    std::string headers;
    for (const auto& field : request) {
      headers +=
          fmt::format("{}[{},{}]", headers.empty() ? "" : ",", tunelink::json_string(field.name_string()),
                      tunelink::json_string(field.value()));
    }
    std::string body = fmt::format("{{\"method\":{},\"target\":{},\"headers\":[{}],\"body_length\":{}}}",
                                   tunelink::json_string(request.method_string()),
                                   tunelink::json_string(target), headers, request.body().size());
    co_return co_await write_response(stream,
                                      text_response(request, http::status::ok, body, "application/json"));
  }
  if (path.starts_with("/status/")) {
    unsigned code = 0;
    // The digits after "/status/" give the code, so "/status/404" answers 404; without digits the
    // code stays 0.
    std::from_chars(path.data() + 8, path.data() + path.size(), code);
    auto response = text_response(request, static_cast<http::status>(code), fmt::format("status {}", code));
    response.set("X-Spotservice", "status");
    co_return co_await write_response(stream, std::move(response));
  }
  if (path.starts_with("/redirect/")) {
    unsigned n = 0;
    std::from_chars(path.data() + 10, path.data() + path.size(), n);
    // "/redirect/3" answers 302 to "/redirect/2", then "/1" and "/0", which answers 200
    // "redirected": three redirects in all.
    if (n == 0)
      co_return co_await write_response(stream, text_response(request, http::status::ok, "redirected"));
    auto response = text_response(request, http::status::found, "");
    response.set(http::field::location, fmt::format("/redirect/{}", n - 1));
    co_return co_await write_response(stream, std::move(response));
  }
  if (path == "/headers") {
    auto response = text_response(request, http::status::ok, "headers");
    // insert rather than set, so each value goes out as its own header line.
    response.insert(http::field::set_cookie, "a=1; Path=/");
    response.insert(http::field::set_cookie, "b=2; Path=/");
    response.insert("X-Custom", "One");
    response.insert("X-Custom", "Two");
    co_return co_await write_response(stream, std::move(response));
  }
  if (path == "/big") {
    std::uint64_t bytes = 0;
    std::string value = query_value(target, "bytes");
    // A missing or non-numeric "bytes" leaves 0.
    std::from_chars(value.data(), value.data() + value.size(), bytes);
    co_await send_big(stream, request, bytes, query_value(target, "length") == "1");
    // send_big does not report keep-alive, so the request's own flag decides whether the loop
    // continues.
    co_return request.keep_alive();
  }
  if (path == "/cut") {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/plain\r\n\r\n0123456789";
    // Written raw instead of through beast. Returning false sends session straight to the TLS
    // shutdown, so the client gets 10 of the 1000 promised bytes.
    co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
    co_return false;
  }
  if (path == "/stats") {
    co_return co_await write_response(
        stream, text_response(request, http::status::ok,
                              fmt::format("{{\"big_active\":{},\"listeners\":{}}}", big_active.load(),
                                          service.hub.listeners()),
                              "application/json"));
  }
  if (path == "/omnirig-error") {
    co_return co_await write_response(
        stream,
        text_response(
            request, http::status::ok,
            "<!doctype html><title>Radio not connected</title><h1>OmniRig is not available</h1>"
            "<p>tunelink could not connect to the radio. Install OmniRig and start tunelink again.</p>",
            "text/html"));
  }
  if (path == "/spots") {
    co_return co_await write_response(
        stream, text_response(request, http::status::ok, service.hub.spots_json(), "application/json"));
  }

  // The development web application.
  fs::path file = fs::path(service.options.root) / std::string(path.substr(1));
  // Any path containing ".." skips the file lookup and gets 404.
  if (path.find("..") == std::string_view::npos) {
    std::error_code ec;
    // A directory is served through its index.html, so "/" serves the root's index.html.
    if (fs::is_directory(file, ec)) file /= "index.html";
    if (fs::is_regular_file(file, ec)) {
      std::ifstream in(file, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      co_return co_await write_response(stream, text_response(request, http::status::ok, std::move(body),
                                                              tunelink::content_type_for(file)));
    }
  }
  co_return co_await write_response(
      stream, text_response(request, http::status::not_found, fmt::format("Not found: {}", path)));
}

asio::awaitable<void> session(Service& service, tcp::socket socket) {
  TlsStream stream(std::move(socket), service.tls);
  boost::system::error_code ec;
  // A failed handshake ends the session without a reply.
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  // The buffer is kept across requests, so bytes already read past one request start the next.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A new parser for each request, since one parser reads one message. A body over 16 MiB
      // fails the read and ends the session.
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{16} * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      http::request<http::string_body> request = parser.release();
      // An upgrade to any other path falls through and is answered as plain HTTP.
      if (websocket::is_upgrade(request)) {
        std::string_view path = request.target();
        path = path.substr(0, path.find('?'));
        if (path == "/spots_ws")
          co_return co_await spots_ws_session(service, std::move(stream), std::move(request));
        if (path == "/submit_spot") {
          co_return co_await submit_spot_session(service, std::move(stream), std::move(request));
        }
      }
      if (!co_await answer(service, stream, request)) break;
    }
    // Sends TLS close_notify; an error here is ignored.
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
  } catch (const std::exception&) {
    // A peer that went away ends its own session only.
  }
}

asio::awaitable<void> listen(Service& service, tcp::acceptor& acceptor) {
  for (;;) {
    // Each connection gets its own strand, so with several threads a session's handlers and the
    // hub's posted writes never run at the same time.
    tcp::socket socket =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_awaitable);
    // Answers go out in several writes (TLS records, head and body); without
    // this each small answer waits for the peer's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The executor is taken before the socket moves into the coroutine.
    auto executor = socket.get_executor();
    auto task = session(service, std::move(socket));
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
}

int usage() {
  std::fprintf(stderr, "usage: spotservice --port P --cert FILE --key FILE --root DIR [--threads N]\n");
  return 2;
}

int serve(int argc, char** argv) {
  Service service;
  // Arguments are read as name and value pairs.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--port") {
      service.options.port = static_cast<unsigned short>(std::stoul(value));
    } else if (name == "--cert") {
      service.options.cert = value;
    } else if (name == "--key") {
      service.options.key = value;
    } else if (name == "--root") {
      service.options.root = value;
    } else if (name == "--threads") {
      // At least one thread, even for "--threads 0".
      service.options.threads = static_cast<unsigned>(std::max(1ul, std::stoul(value)));
    } else {
      return usage();
    }
  }
  // An even argc means an argument without its value, e.g. "--port" alone at the end.
  if (service.options.cert.empty() || service.options.key.empty() || argc % 2 == 0) return usage();
  try {
    service.tls.use_certificate_chain_file(service.options.cert);
    service.tls.use_private_key_file(service.options.key, ssl::context::pem);
    asio::io_context context(static_cast<int>(service.options.threads));
    // Binds the loopback address only.
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.options.port));
    std::printf("listening on %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(context, listen(service, acceptor), asio::detached);
    std::vector<std::thread> threads;
    // threads - 1 extra threads, since the main thread also runs the context.
    for (unsigned i = 1; i < service.options.threads; ++i) threads.emplace_back([&] { context.run(); });
    context.run();
    for (auto& thread : threads) thread.join();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "spotservice: %s\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace

// A bad number in the arguments ends the program with its message too.
int main(int argc, char** argv) {
  // A bad number exits with 2, the same as the usage message, while a failure after the arguments
  // are read exits with 1 from serve.
  try {
    return serve(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "spotservice: %s\n", error.what());
    return 2;
  }
}
