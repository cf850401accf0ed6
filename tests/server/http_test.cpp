#include "server/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <future>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/event_channel.h"
#include "fixtures/log_capture.h"
#include "fixtures/loops.h"
#include "fixtures/ws_client.h"
#include "server/websocket.h"

namespace tunelink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> stream_pieces(Exchange& exchange, std::optional<std::uint64_t> length) {
  HttpResponseHeader header;
  header.result(Status::ok);
  header.set(Field::content_type, "text/plain");
  co_await exchange.start_body(std::move(header), length);
  for (std::string_view piece : {"one,", "two,", "three"}) co_await exchange.write_body(asio::buffer(piece));
  co_await exchange.finish_body();
}

// Which of `loops` runs the caller: "0", "1"..., or "none".
std::string loop_name(const testing::TestLoops& loops, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    if (loops.thread_id(i) == std::this_thread::get_id()) return std::to_string(i);
  }
  return "none";
}

asio::awaitable<void> answer_loop(Exchange& exchange, const testing::TestLoops& loops) {
  HttpResponse response = make_response(exchange.request(), Status::ok);
  response.body() = loop_name(loops, 2);
  co_await exchange.respond(std::move(response));
}

// A framework server with a few routes on two loops, served until its
// channel says Quit.
class FrameworkServer {
 public:
  FrameworkServer() {
    auto router = std::make_shared<Router>();
    router->route("/sized", {Verb::get, Verb::head},
                  [](Exchange& exchange) { return stream_pieces(exchange, std::uint64_t{13}); });
    router->route("/chunked", {}, [](Exchange& exchange) { return stream_pieces(exchange, std::nullopt); });
    router->route("/silent", {}, [](Exchange&) -> asio::awaitable<void> { co_return; });
    // The loop the request is served on.
    router->route("/loop", {Verb::get}, [this](Exchange& exchange) { return answer_loop(exchange, loops_); });
    router->route("/throws", {}, [](Exchange&) -> asio::awaitable<void> {
      throw Error("handler broke");
      co_return;
    });
    router->websocket_route("/echo", [](Exchange& exchange) -> asio::awaitable<void> {
      UpgradedConnection upgraded = exchange.take_over();
      auto executor = upgraded.stream.get_executor();
      auto task = echo(std::move(upgraded));
      asio::co_spawn(executor, std::move(task), asio::detached);
      co_return;
    });
    router->fallback(
        [](Exchange& exchange) -> asio::awaitable<void> {
          HttpResponse response = make_response(exchange.request(), Status::ok);
          response.body() = std::string(exchange.path());
          co_await exchange.respond(std::move(response));
        },
        {Verb::get, Verb::head});
    server_.emplace(loops_.loops(), asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}, router);
    port_ = server_->local_endpoint().port();
    auto receiver = std::make_shared<EventReceiver>(channel_.first.subscribe());
    std::function<asio::awaitable<void>()> signal = [receiver]() -> asio::awaitable<void> {
      while ((co_await receiver->async_recv()).event != AppEvent::Quit) {
      }
    };
    auto serving = server_->serve(std::move(signal));
    served_ = asio::co_spawn(loops_.loop(1), std::move(serving), asio::use_future);
  }
  ~FrameworkServer() {
    channel_.first.send(AppEvent::Quit);
    served_.wait_for(10s);
    loops_.stop();
  }
  std::uint16_t port() const { return port_; }
  void quit() { channel_.first.send(AppEvent::Quit); }
  bool wait_stopped(std::chrono::milliseconds timeout = 10s) {
    return served_.wait_for(timeout) == std::future_status::ready;
  }
  // After serving: ends the connections still taken over.
  void close_taken_over() {
    asio::co_spawn(loops_.loop(0), server_->close_taken_over(), asio::use_future).get();
  }

 private:
  // Echoes text frames until the peer goes.
  static asio::awaitable<void> echo(UpgradedConnection upgraded) {
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(upgraded.stream));
    co_await ws.async_accept(upgraded.request, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) {
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      buffer.consume(buffer.size());
    }
  }

  testing::TestLoops loops_{2};
  std::pair<EventSender, EventReceiver> channel_ = make_event_channel();
  std::optional<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

TEST(HttpFramework, AnswersStreamsAndFallsBack) {
  FrameworkServer server;
  testing::LogCapture capture;
  struct Case {
    Verb method;
    const char* target;
    unsigned status;
    const char* body;
    const char* header;  // name=value expected, or nullptr
  };
  const Case cases[] = {
      {Verb::get, "/sized", 200, "one,two,three", "Content-Length=13"},
      {Verb::head, "/sized", 200, "", "Content-Length=13"},
      {Verb::post, "/sized", 405, "", "Allow=GET,HEAD"},
      {Verb::get, "/chunked", 200, "one,two,three", "Transfer-Encoding=chunked"},
      {Verb::get, "/silent", 500, "", nullptr},
      {Verb::get, "/throws", 500, "", nullptr},
      {Verb::get, "/sized/", 200, "/sized/", nullptr},  // another path
      {Verb::get, "/Sized?x=1", 200, "/Sized", nullptr},
      {Verb::delete_, "/other", 405, "", "Allow=GET,HEAD"},
      {Verb::get, "/echo", 400, "Connection header did not include 'upgrade'", nullptr},  // not an upgrade
      {Verb::post, "/echo", 405, "Request method must be `GET`", "Allow=GET"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(row.method)) + " " + row.target);
    auto response = testing::http_request(server.port(), row.method, row.target);
    EXPECT_EQ(response.result_int(), row.status);
    EXPECT_EQ(response.body(), row.body);
    if (row.header) {
      std::string_view expected = row.header;
      auto split = expected.find('=');
      EXPECT_EQ(response[expected.substr(0, split)], expected.substr(split + 1));
    }
  }
  EXPECT_TRUE(capture.contains_part("handler broke"));
}

TEST(HttpFramework, KeepsConnectionsAliveAndHandsOverUpgrades) {
  FrameworkServer server;
  // Two requests over one connection, the second pipelined behind the first.
  std::string replies = testing::raw_exchange(
      server.port(),
      "GET /sized HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(replies.find("one,two,three"), std::string::npos);
  EXPECT_NE(replies.find("\r\n\r\n/a"), std::string::npos);

  testing::WsClient echo(server.port(), "/echo");
  echo.send_text("ping me");
  EXPECT_EQ(echo.next_text(), "ping me");
  // A taken-over connection does not hold up the shutdown, and keeps working.
  server.quit();
  EXPECT_TRUE(server.wait_stopped());
  echo.send_text("still here");
  EXPECT_EQ(echo.next_text(), "still here");
}

// What the server adds to its own answers (the date, the length or the
// framing), and what it makes of request bodies, HTTP/1.0 and Expect.
TEST(HttpFramework, OwnAnswersAndRequestBodies) {
  FrameworkServer server;
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;       // of the last answer
    std::vector<const char*> has;  // header names the answer carries
    std::vector<const char*> lacks;
    std::string body;  // the last answer's body as it came over the wire
  };
  const std::string big(2 * 1024 * 1024 + 1, 'x');
  const Case cases[] = {
      {"sized",
       "GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"Date", "Content-Length"},
       {"Transfer-Encoding"},
       "one,two,three"},
      {"refused method",
       "PUT /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed",
       {"Date", "Allow"},
       {},
       ""},
      {"chunked to HTTP/1.1",
       "GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"Date", "Transfer-Encoding"},
       {"Content-Length"},
       "4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n"},
      {"unknown length to HTTP/1.0",
       "GET /chunked HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK",
       {"Date"},
       {"Transfer-Encoding", "Content-Length"},
       "one,two,three"},
      // A body of any size is read and dropped, and the connection goes on.
      {"large body, then another request",
       "POST /chunked HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
           big + "GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"Content-Length"},
       {},
       "one,two,three"},
      {"large chunked body",
       "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n200000\r\n" +
           big.substr(0, 0x200000) + "\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"Transfer-Encoding"},
       {},
       "4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw = testing::raw_exchange(server.port(), c.request, std::chrono::seconds(30));
    std::size_t last = raw.rfind("HTTP/1.");
    ASSERT_NE(last, std::string::npos) << raw;
    std::string answer = raw.substr(last);
    std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    std::string head = answer.substr(0, head_end + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status_line);
    for (const char* name : c.has)
      EXPECT_NE(head.find(std::string("\r\n") + name + ": "), std::string::npos) << name;
    for (const char* name : c.lacks)
      EXPECT_EQ(head.find(std::string("\r\n") + name + ": "), std::string::npos) << name;
    EXPECT_EQ(answer.substr(head_end + 4), c.body);
  }
}

// The listener hands the connections to the loops in turn; each is served
// on its loop from its first request to its last. A graceful shutdown
// closes the idle ones on every loop at once and waits for the requests in
// progress on every loop.
TEST(HttpFramework, SpreadsConnectionsOverTheLoopsAndDrainsThemAll) {
  FrameworkServer server;
  asio::io_context io;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  struct Client {
    asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    Response read() {
      Response response;
      boost::beast::http::read(socket, buffer, response);
      return response;
    }
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> loop_of;
  for (int i = 0; i < 4; ++i) {
    auto client = std::make_unique<Client>(Client{asio::ip::tcp::socket(io), {}});
    client->socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    std::string first;
    for (int request = 0; request < 3; ++request) {
      asio::write(client->socket, asio::buffer(std::string_view("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n")));
      std::string loop = client->read().body();
      if (request == 0) first = loop;
      EXPECT_EQ(loop, first) << "connection " << i << " moved";
    }
    loop_of.push_back(first);
    clients.push_back(std::move(client));
  }
  EXPECT_EQ(loop_of, (std::vector<std::string>{"0", "1", "0", "1"}));

  // A request in progress on each loop; the other two connections idle.
  for (int i : {0, 1}) {
    asio::write(
        clients[i]->socket,
        asio::buffer(std::string_view("POST /chunked HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab")));
  }
  server.quit();
  char byte;
  boost::system::error_code ec;
  for (int i : {2, 3}) {
    asio::read(clients[i]->socket, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "idle connection " << i;
  }
  // Each request in progress gets its answer, and serving ends only after both.
  for (int i : {1, 0}) {
    EXPECT_FALSE(server.wait_stopped(100ms)) << "stopped before connection " << i << " ended";
    asio::write(clients[i]->socket, asio::buffer(std::string_view("cd")));
    Response response = clients[i]->read();
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_FALSE(response.keep_alive());
    asio::read(clients[i]->socket, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_TRUE(server.wait_stopped());
}

// After serving, the connections handlers took over and still hold are
// ended; a descriptor whose connection has closed and whose number another
// socket now has is left alone.
TEST(HttpFramework, EndsTheTakenOverConnectionsStillOpenAfterServing) {
  FrameworkServer server;
  testing::WsClient kept(server.port(), "/echo");
  kept.send_text("one");
  EXPECT_EQ(kept.next_text(), "one");
  {
    // Ended by the page: its descriptors are free again, on both sides.
    testing::WsClient gone(server.port(), "/echo");
    gone.send_text("two");
    EXPECT_EQ(gone.next_text(), "two");
    gone.close();
    EXPECT_EQ(gone.next().kind, testing::WsFrame::Kind::Error);
  }
  // A connection of no server's, likely on those descriptor numbers.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> others;
  for (int i = 0; i < 2; ++i) {
    others.emplace_back(io).connect(listener.local_endpoint());
    others.push_back(listener.accept());
  }

  server.quit();
  ASSERT_TRUE(server.wait_stopped());
  kept.send_text("three");  // the echo still runs
  EXPECT_EQ(kept.next_text(), "three");
  server.close_taken_over();
  EXPECT_EQ(kept.next().kind, testing::WsFrame::Kind::Error);
  for (std::size_t i = 0; i < others.size(); i += 2) {
    asio::write(others[i], asio::buffer(std::string_view("x")));
    char byte = 0;
    asio::read(others[i + 1], asio::buffer(&byte, 1));
    EXPECT_EQ(byte, 'x');
  }
}

// Out of descriptors, the listener leaves the connection in the queue,
// says so once, and takes it as soon as one is free.
TEST(HttpFramework, AcceptWaitsForAFreeDescriptorAndSaysSoOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer tests memory through a pipe before its
  // dynamic-type checks; with no descriptor left it cannot make one and
  // reports every type it has not yet seen as having an invalid vptr.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  FrameworkServer server;
  testing::LogCapture capture;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  struct Restore {
    rlimit limit;
    std::vector<int> fillers;
    ~Restore() {
      for (int fd : fillers) ::close(fd);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{before, {}};
  // A low limit, every descriptor under it taken but one, which the client
  // takes: the server has none left for accept.
  int probe = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(probe) + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    restore.fillers.push_back(fd);
  }
  ASSERT_FALSE(restore.fillers.empty());
  ::close(restore.fillers.back());
  restore.fillers.pop_back();
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string_view request = "GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  pollfd waiting{client, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 400), 0) << "answered without a descriptor";

  for (int fd : restore.fillers) ::close(fd);
  restore.fillers.clear();
  waiting.revents = 0;
  EXPECT_EQ(::poll(&waiting, 1, 5000), 1);
  char reply[64] = {};
  EXPECT_GT(::read(client, reply, sizeof reply - 1), 0);
  EXPECT_EQ(std::string_view(reply).substr(0, 15), "HTTP/1.1 200 OK");
  ::close(client);
  std::size_t said = 0;
  for (const auto& event : capture.events()) {
    if (event.level == log::Level::Warn && event.message.find("Cannot accept") != std::string::npos) ++said;
  }
  EXPECT_EQ(said, 1u);
}

// However a request's head arrives (in pieces, several in one write, too
// large), each gets its answer in turn.
TEST(HttpFramework, RequestHeadsHoweverTheyArrive) {
  FrameworkServer server;
  asio::io_context io;
  const std::string head = "GET /one HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> writes;   // sent with a pause between them
    std::vector<std::string> answers;  // the status line and body of each answer
  };
  const Case cases[] = {
      {"split in a line", {head.substr(0, 7), head.substr(7)}, {"HTTP/1.1 200 OK|/one"}},
      {"split before the blank line", {head.substr(0, head.size() - 2), "\r\n"}, {"HTTP/1.1 200 OK|/one"}},
      {"byte by byte", {}, {"HTTP/1.1 200 OK|/one"}},
      {"two heads in one write",
       {head + "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"},
       {"HTTP/1.1 200 OK|/one", "HTTP/1.1 200 OK|/two"}},
      {"a head and the start of the next",
       {head + "GET /tw", "o HTTP/1.1\r\nHost: x\r\n\r\n"},
       {"HTTP/1.1 200 OK|/one", "HTTP/1.1 200 OK|/two"}},
      {"a head too large",
       {"GET /big HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(9000, 'x') + "\r\n\r\n"},
       {"HTTP/1.1 431 Request Header Fields Too Large|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> writes = c.writes;
    if (writes.empty()) {
      for (char byte : head) writes.emplace_back(1, byte);
    }
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    socket.set_option(asio::ip::tcp::no_delay(true));
    for (const std::string& bytes : writes) {
      asio::write(socket, asio::buffer(bytes));
      std::this_thread::sleep_for(5ms);
    }
    boost::beast::flat_buffer buffer;
    for (const std::string& expected : c.answers) {
      boost::beast::http::response<boost::beast::http::string_body> response;
      boost::system::error_code ec;
      boost::beast::http::read(socket, buffer, response, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(fmt::format("HTTP/1.1 {} {}|{}", response.result_int(), std::string(response.reason()),
                            response.body()),
                expected);
    }
  }
}

// A client that asks before it sends its body is told to go on at once.
TEST(HttpFramework, ExpectContinueIsAnswered) {
  FrameworkServer server;
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  std::string head =
      "POST /chunked HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: "
      "close\r\n\r\n";
  asio::write(stream, asio::buffer(head));
  // A server that waits for the body fails the test rather than hanging it.
  pollfd ready{stream.socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "no answer before the body";
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::empty_body> interim;
  boost::beast::http::read(stream, buffer, interim);
  EXPECT_EQ(interim.result_int(), 100u);
  asio::write(stream, asio::buffer(std::string_view("hello")));
  boost::beast::http::response<boost::beast::http::string_body> final;
  boost::beast::http::read(stream, buffer, final);
  EXPECT_EQ(final.result_int(), 200u);
  EXPECT_EQ(final.body(), "one,two,three");
}

// The tracker finds the end of a close frame among the bytes written,
// however the writes split the frames before it.
TEST(FrameTracker, FindsTheEndOfACloseFrameAcrossAnySplit) {
  auto frame = [](unsigned char first, std::uint64_t length, bool masked) {
    std::string out(1, static_cast<char>(first));
    unsigned char mask_bit = masked ? 0x80 : 0;
    if (length < 126) {
      out += static_cast<char>(mask_bit | length);
    } else if (length <= 0xffff) {
      out += static_cast<char>(mask_bit | 126);
      for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    } else {
      out += static_cast<char>(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    }
    if (masked) out += "\x01\x02\x03\x04";
    // Payload bytes that look like the start of a close frame.
    return out + std::string(length, '\x88');
  };
  for (bool masked : {false, true}) {
    std::string stream = frame(0x81, 5, masked) + frame(0x82, 300, masked) + frame(0x02, 70000, masked) +
                         frame(0x8a, 0, masked) + frame(0x88, 7, masked);
    for (std::size_t split :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
      SCOPED_TRACE(std::to_string(split) + (masked ? " masked" : ""));
      FrameTracker tracker;
      std::size_t ended_at = 0;
      for (std::size_t at = 0; at < stream.size(); at += split) {
        std::size_t n = std::min(split, stream.size() - at);
        if (tracker.written(reinterpret_cast<const unsigned char*>(stream.data() + at), n)) {
          EXPECT_EQ(ended_at, 0u) << "a second close frame";
          ended_at = at + n;
        }
      }
      // The close frame's last byte ends the write that carried it.
      EXPECT_GE(ended_at, stream.size());
    }
  }
}

}  // namespace
}  // namespace tunelink
