#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <future>

#include "fixtures/ws_client.h"
#include "server/control.h"
#include "server_harness.h"

namespace tunelink {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using testing::TestServer;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The events the server has sent so far.
std::vector<AppEvent> drain(EventReceiver& receiver) {
  std::vector<AppEvent> events;
  while (auto result = receiver.try_recv()) {
    if (result->kind == RecvResult::Kind::Event) events.push_back(result->event);
  }
  return events;
}

TEST(ControlRoutes, AnswerAndSendTheirEventOnlyForPost) {
  struct Case {
    Verb method;
    const char* target;
    unsigned status;
    const char* allow;
    std::vector<AppEvent> events;
  };
  const Case cases[] = {
      {Verb::post, "/open", 200, nullptr, {AppEvent::OpenBrowser}},
      {Verb::post, "/open?page=1", 200, nullptr, {AppEvent::OpenBrowser}},
      {Verb::get, "/open", 405, "POST", {}},
      {Verb::head, "/exit", 405, "POST", {}},
      {Verb::get, "/exit", 405, "POST", {}},
      {Verb::put, "/exit", 405, "POST", {}},
      {Verb::post, "/OPEN", 0, nullptr, {}},   // another path: the fallback
      {Verb::post, "/exit/", 0, nullptr, {}},  // likewise
  };
  TestServer server;
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(row.method)) + " " + row.target);
    auto response = testing::http_request(server.port(), row.method, row.target);
    if (row.status != 0) {
      EXPECT_EQ(response.result_int(), row.status);
      EXPECT_TRUE(response.body().empty());
    } else {
      EXPECT_NE(response.result_int(), 200u);
      EXPECT_NE(response.result_int(), 405u);
    }
    if (row.allow) {
      EXPECT_EQ(response[Field::allow], row.allow);
    }
    EXPECT_EQ(drain(server.events()), row.events);
  }
  // Three opens are three events, and the server keeps serving.
  for (int i = 0; i < 3; ++i) testing::http_request(server.port(), Verb::post, "/open");
  EXPECT_EQ(drain(server.events()).size(), 3u);
  EXPECT_FALSE(server.stopped());
}

TEST(ControlRoutes, ExitWithBodyAndQuerySendsOneQuitAndTheServerStops) {
  TestServer server;
  auto response = testing::http_request(server.port(), Verb::post, "/exit?now=1", {}, "some body");
  EXPECT_EQ(response.result(), Status::ok);
  EXPECT_TRUE(response.body().empty());
  EXPECT_EQ(response[Field::content_length], "0");
  EXPECT_EQ(drain(server.events()), std::vector<AppEvent>{AppEvent::Quit});
  EXPECT_TRUE(server.wait_stopped());
}

TEST(ControlRoutes, OtherSitesPagesAreRefused) {
  TestServer server;
  std::string port = std::to_string(server.port());
  struct Case {
    std::string origin;  // empty: no Origin header
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"http://127.0.0.1:" + port, true},
      {"http://localhost:" + port, true},
      {"https://localhost:9", true},  // the remote spot service
      {"http://localhost:9", false},
      {"https://evil.example", false},
      {"null", false},
      {"http://127.0.0.1:" + std::to_string(server.port() + 1), false},
      {"http://127.0.0.1:" + port + "/", false},
      {"HTTP://127.0.0.1:" + port, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.origin);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!row.origin.empty()) headers.emplace_back("Origin", row.origin);
    for (const char* target : {"/open", "/exit"}) {
      if (row.allowed && std::string_view(target) == "/exit") continue;  // would stop the server
      auto response = testing::http_request(server.port(), Verb::post, target, headers);
      EXPECT_EQ(response.result(), row.allowed ? Status::ok : Status::forbidden) << target;
    }
    bool upgraded = true;
    try {
      testing::WsClient page(server.port(), "/radio", headers);
    } catch (const std::exception& error) {
      upgraded = false;
      EXPECT_NE(std::string(error.what()).find("403"), std::string::npos);
    }
    EXPECT_EQ(upgraded, row.allowed);
    std::vector<AppEvent> expected;
    if (row.allowed) expected.push_back(AppEvent::OpenBrowser);
    EXPECT_EQ(drain(server.events()), expected);
  }
  EXPECT_FALSE(server.stopped());
}

TEST(ControlRoutes, MalformedRequestsGet400AndTheServerGoesOn) {
  TestServer server;
  for (const char* bytes : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n"}) {
    SCOPED_TRACE(bytes);
    std::string reply = testing::raw_exchange(server.port(), bytes);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400");
  }
  EXPECT_TRUE(drain(server.events()).empty());
  // A body of any size is discarded unread.
  std::string big = "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nConnection: close\r\n\r\n" +
                    std::string(5000000, 'x');
  EXPECT_EQ(testing::raw_exchange(server.port(), big, std::chrono::seconds(30)).substr(0, 12),
            "HTTP/1.1 200");
  EXPECT_EQ(drain(server.events()), std::vector<AppEvent>{AppEvent::OpenBrowser});
  EXPECT_EQ(testing::http_request(server.port(), Verb::post, "/open").result(), Status::ok);
}

// A request whose end is unclear could carry another inside its body: it
// gets 400 and its connection is closed, so the body is never read as a
// request of its own.
TEST(ControlRoutes, RequestsOfUnclearFramingGet400AndCloseSoNothingIsSmuggled) {
  TestServer server;
  const std::string exit = "POST /exit HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", exit.size(), exit);
  struct Case {
    const char* what;
    std::string bytes;
    const char* status;  // 200: the /open itself is served and sends its event
  };
  const Case cases[] = {
      {"gzip", "POST /open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + exit, "HTTP/1.1 400"},
      {"xchunked", "POST /open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + exit,
       "HTTP/1.1 400"},
      {"chunked, gzip", "POST /open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunk,
       "HTTP/1.1 400"},
      {"chunked, then gzip in a second field",
       "POST /open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" +
           chunk,
       "HTTP/1.1 400"},
      {"empty coding list", "POST /open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + exit,
       "HTTP/1.1 400"},
      {"HTTP/1.0 with a coding", "POST /open HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
       "HTTP/1.1 400"},
      {"no Host", "POST /open HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + exit, "HTTP/1.1 400"},
      {"two Hosts", "POST /open HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 0\r\n\r\n" + exit,
       "HTTP/1.1 400"},
      // Framed soundly: the body is dropped unread, whatever it holds.
      {"gzip, chunked",
       "POST /open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, Chunked\r\nConnection: close\r\n\r\n" +
           chunk,
       "HTTP/1.1 200"},
      {"HTTP/1.0 without Host",
       "POST /open HTTP/1.0\r\nContent-Length: " + std::to_string(exit.size()) + "\r\n\r\n" + exit,
       "HTTP/1.0 200"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    auto started = std::chrono::steady_clock::now();
    std::string reply = testing::raw_exchange(server.port(), row.bytes, 10s);
    // Closed by the server, not given up on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(reply.substr(0, 12), row.status) << reply;
    // One answer only: nothing in the body was taken for a request.
    EXPECT_EQ(reply.find("HTTP/1.", 1), std::string::npos) << reply;
    std::vector<AppEvent> expected;
    if (std::string_view(row.status).ends_with("200")) expected.push_back(AppEvent::OpenBrowser);
    EXPECT_EQ(drain(server.events()), expected);
    EXPECT_FALSE(server.stopped());
  }
  EXPECT_EQ(testing::http_request(server.port(), Verb::post, "/open").result(), Status::ok);
}

// Reads one response from an open connection.
bhttp::response<bhttp::string_body> read_response(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response);
  return response;
}

// Keeps a loop busy from its making until release, at the latest its end.
class LoopHold {
 public:
  explicit LoopHold(asio::io_context& loop) {
    asio::post(loop, [held = promise_.get_future()] { held.wait(); });
  }
  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;
  ~LoopHold() { release(); }
  void release() {
    if (!released_) promise_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> promise_;
  bool released_ = false;
};

TEST(GracefulShutdown, FinishesTheRequestsInProgressAndClosesIdleConnectionsAtOnce) {
  TestServer server;
  asio::io_context io;
  // Connections go to the two loops in turn, in the order they come: the
  // idle ones and the page to the first, busy and held to the second.
  auto connect = [&] {
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    return socket;
  };
  // An idle keep-alive connection: one request answered, the next not sent.
  auto connect_idle = [&] {
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer(
                            std::string_view("POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(read_response(socket, buffer).result(), Status::ok);
    return socket;
  };

  tcp::socket idle = connect_idle();

  // A request in progress: its head is read (the server lets the body
  // come), the body not complete yet.
  tcp::socket busy = connect();
  asio::write(busy, asio::buffer(std::string_view("POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                                                  "Expect: 100-continue\r\n\r\n")));
  std::string go_on(std::string_view("HTTP/1.1 100 Continue\r\n\r\n").size(), '\0');
  asio::read(busy, asio::buffer(go_on));
  EXPECT_EQ(go_on, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(busy, asio::buffer(std::string_view("ab")));

  // A "/radio" connection does not hold the shutdown up.
  testing::WsClient page(server.port());
  EXPECT_FALSE(page.next_text().empty());

  // A request that came before the shutdown, on a connection whose loop
  // was too busy to start serving it until after the shutdown began. The
  // next connection's answer shows that this one was accepted.
  LoopHold hold(server.loops().loop(1));
  tcp::socket held = connect();
  asio::write(held,
              asio::buffer(std::string_view("POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
  tcp::socket idle_too = connect_idle();

  server.sender().send(AppEvent::Quit);

  // The idle connections are closed at once.
  char byte;
  boost::system::error_code ec;
  for (tcp::socket* socket : {&idle, &idle_too}) {
    asio::read(*socket, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }

  // The listener is closed: new connections are refused.
  tcp::socket late(io);
  late.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
  EXPECT_TRUE(ec);
  hold.release();

  // Serving waits for the requests in progress, which complete.
  auto completes = [&](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    auto response = read_response(socket, buffer);
    EXPECT_EQ(response.result(), Status::ok);
    EXPECT_FALSE(response.keep_alive());
    char next;
    boost::system::error_code end;
    asio::read(socket, asio::buffer(&next, 1), end);
    EXPECT_EQ(end, asio::error::eof);
  };
  completes(held);
  EXPECT_FALSE(server.stopped());
  asio::write(busy, asio::buffer(std::string_view("cd")));
  completes(busy);
  EXPECT_TRUE(server.wait_stopped());
}

TEST(ShutdownSignal, CompletesOnQuitCloseOrALostQuitButNotOnOpenBrowser) {
  auto run = [](EventReceiver receiver, std::function<void()> then) {
    asio::io_context io;
    auto done = asio::co_spawn(io, shutdown_signal(std::move(receiver)), asio::use_future);
    io.poll();
    bool early = done.wait_for(0s) == std::future_status::ready;
    then();
    io.run();
    return !early && done.wait_for(0s) == std::future_status::ready;
  };
  {
    auto [sender, receiver] = make_event_channel();
    sender.send(AppEvent::OpenBrowser);
    sender.send(AppEvent::OpenBrowser);
    EXPECT_TRUE(run(std::move(receiver), [&] { sender.send(AppEvent::Quit); }));
  }
  {
    auto [sender, receiver] = make_event_channel();
    std::optional<EventSender> last(std::move(sender));
    EXPECT_TRUE(run(std::move(receiver), [&] { last.reset(); }));
  }
  {
    // A lag that lost only OpenBrowser: it keeps waiting, for the Quit.
    auto [sender, receiver] = make_event_channel();
    for (int i = 0; i < 40; ++i) sender.send(AppEvent::OpenBrowser);
    EXPECT_TRUE(run(std::move(receiver), [&] { sender.send(AppEvent::Quit); }));
  }
  {
    // A lag that lost the Quit: it completes without waiting.
    auto [sender, receiver] = make_event_channel();
    sender.send(AppEvent::Quit);
    for (int i = 0; i < 16; ++i) sender.send(AppEvent::OpenBrowser);
    asio::io_context io;
    auto done = asio::co_spawn(io, shutdown_signal(std::move(receiver)), asio::use_future);
    io.run();
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace tunelink
