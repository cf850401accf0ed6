// The spot relays, through the real local server, with a scripted remote
// spot service over TLS on one side and a WebSocket client as the browser
// on the other.
#include <gtest/gtest.h>
#include <poll.h>

#include <sys/socket.h>
#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "fixtures/log_capture.h"
#include "server/relay_messages.h"
#include "server/spots_harness.h"

namespace tunelink::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using RemoteSocket = websocket::stream<ssl::stream<tcp::socket>>;

// The remote spot service as the test scripts it: accepts one TLS WebSocket
// connection at a time and hands it over.
class RemotePeer {
 public:
  RemotePeer() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file(TestCertificates::get().server_cert.string());
    tls_.use_private_key_file(TestCertificates::get().server_key.string(), ssl::context::pem);
  }
  std::string host() const { return "localhost:" + std::to_string(acceptor_.local_endpoint().port()); }

  struct Accepted {
    std::unique_ptr<RemoteSocket> ws;
    http::request<http::string_body> handshake;
  };
  Accepted accept() {
    Accepted out;
    out.ws = std::make_unique<RemoteSocket>(acceptor_.accept(), tls_);
    out.ws->next_layer().handshake(ssl::stream_base::server);
    beast::flat_buffer buffer;
    http::read(out.ws->next_layer(), buffer, out.handshake);
    out.ws->accept(out.handshake);
    return out;
  }

 private:
  asio::io_context context_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
};

struct Browser {
  asio::io_context context;
  ClientWebSocket ws{context};
  websocket::response_type response;

  // Opens `target` on the local server; the handshake's status, 101 on success.
  unsigned open(std::uint16_t port, const std::string& target,
                std::vector<std::pair<http::field, std::string>> headers = {}) {
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    return response.result_int();
  }
};

// A read's outcome: a message, a close frame, or the end without one.
struct Received {
  enum Kind { Text, Binary, Closed, Ended } kind = Ended;
  std::string data;
  websocket::close_reason reason;
};

template <typename Ws>
Received receive(Ws& ws) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  Received out;
  if (ec == websocket::error::closed) {
    out.kind = Received::Closed;
    out.reason = ws.reason();
  } else if (ec) {
    out.kind = Received::Ended;
    out.data = ec.message();
  } else {
    out.kind = ws.got_text() ? Received::Text : Received::Binary;
    out.data = beast::buffers_to_string(buffer.data());
  }
  return out;
}

template <typename Ws>
void send(Ws& ws, const std::string& data, bool text = true) {
  ws.text(text);
  ws.write(asio::buffer(data));
}

class RelayTest : public ::testing::Test {
 protected:
  CertFileScope trust_{TestCertificates::get().ca_file.string()};
  RemotePeer peer_;
  LocalServer server_{peer_.host(), false};
};

TEST_F(RelayTest, HandshakeTakesNothingFromTheBrowser) {
  Browser browser;
  ASSERT_EQ(browser.open(server_.port(), "/spots_ws?band=20m&call=K1ABC",
                         {{http::field::sec_websocket_protocol, "spots.v1"},
                          {http::field::origin, "http://127.0.0.1:" + std::to_string(server_.port())},
                          {http::field::cookie, "session=secret"}}),
            101u);
  EXPECT_EQ(browser.response.count(http::field::sec_websocket_protocol), 0u);
  auto remote = peer_.accept();
  EXPECT_EQ(remote.handshake.target(), "/spots_ws");
  EXPECT_EQ(remote.handshake[http::field::host], peer_.host());
  for (http::field field : {http::field::origin, http::field::cookie, http::field::sec_websocket_protocol,
                            http::field::user_agent}) {
    EXPECT_EQ(remote.handshake.count(field), 0u) << http::to_string(field);
  }
  for (http::field field : {http::field::upgrade, http::field::connection, http::field::sec_websocket_key,
                            http::field::sec_websocket_version}) {
    EXPECT_EQ(remote.handshake.count(field), 1u) << http::to_string(field);
  }
}

TEST_F(RelayTest, MessagesPassBothWaysInOrder) {
  Browser browser;
  ASSERT_EQ(browser.open(server_.port(), "/submit_spot"), 101u);
  auto remote = peer_.accept();
  EXPECT_EQ(remote.handshake.target(), "/submit_spot");
  const std::string bytes("\0\x01\xff\x80 spot", 9);

  send(browser.ws, R"({"dx_callsign":"K1ABC"})");
  send(browser.ws, bytes, false);
  send(browser.ws, "third");
  for (auto [kind, data] :
       {std::pair{Received::Text, std::string(R"({"dx_callsign":"K1ABC"})")},
        std::pair{Received::Binary, bytes}, std::pair{Received::Text, std::string("third")}}) {
    Received got = receive(*remote.ws);
    EXPECT_EQ(got.kind, kind);
    EXPECT_EQ(got.data, data);
  }

  send(*remote.ws, "from remote");
  send(*remote.ws, bytes, false);
  Received first = receive(browser.ws);
  EXPECT_EQ(first.kind, Received::Text);
  EXPECT_EQ(first.data, "from remote");
  Received second = receive(browser.ws);
  EXPECT_EQ(second.kind, Received::Binary);
  EXPECT_EQ(second.data, bytes);
}

// A ping is passed on; its sender gets two pongs, the relay endpoint's own
// and the far side's passed back.
TEST_F(RelayTest, PingsArePassedOnAndAnsweredTwice) {
  Browser browser;
  ASSERT_EQ(browser.open(server_.port(), "/spots_ws"), 101u);
  auto remote = peer_.accept();
  std::vector<std::string> remote_pings, browser_pongs;
  remote.ws->control_callback([&](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::ping) remote_pings.emplace_back(payload);
  });
  browser.ws.control_callback([&](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) browser_pongs.emplace_back(payload);
  });
  browser.ws.ping(websocket::ping_data("p1"));
  send(browser.ws, "after the ping");
  Received got = receive(*remote.ws);
  EXPECT_EQ(got.data, "after the ping");
  EXPECT_EQ(remote_pings, std::vector<std::string>{"p1"});
  send(*remote.ws, "done");
  EXPECT_EQ(receive(browser.ws).data, "done");
  EXPECT_EQ(browser_pongs, (std::vector<std::string>{"p1", "p1"}));
}

struct CloseCase {
  websocket::close_reason reason;
  bool passed;
};

std::vector<CloseCase> close_cases() {
  return {
      {websocket::close_reason{}, true},
      {websocket::close_reason(static_cast<websocket::close_code>(1000), "done"), true},
      {websocket::close_reason(static_cast<websocket::close_code>(1001), "going away"), true},
      {websocket::close_reason(static_cast<websocket::close_code>(1003), ""), true},
      {websocket::close_reason(static_cast<websocket::close_code>(1011), "oops"), true},
      {websocket::close_reason(static_cast<websocket::close_code>(1013), "later"), true},
      {websocket::close_reason(static_cast<websocket::close_code>(4000), "private"), false},
      {websocket::close_reason(static_cast<websocket::close_code>(3000), "registered"), false},
  };
}

TEST_F(RelayTest, CloseFramesFromTheBrowser) {
  for (const CloseCase& c : close_cases()) {
    SCOPED_TRACE(c.reason.code);
    LogCapture capture;
    Browser browser;
    ASSERT_EQ(browser.open(server_.port(), "/spots_ws"), 101u);
    auto remote = peer_.accept();
    browser.ws.close(c.reason);
    Received got = receive(*remote.ws);
    if (c.passed) {
      ASSERT_EQ(got.kind, Received::Closed) << got.data;
      EXPECT_EQ(got.reason.code, c.reason.code);
      EXPECT_EQ(std::string(got.reason.reason.data(), got.reason.reason.size()),
                std::string(c.reason.reason.data(), c.reason.reason.size()));
    } else {
      EXPECT_EQ(got.kind, Received::Ended);
      EXPECT_TRUE(capture.wait_for([](const auto& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e.level == log::Level::Error; });
      }));
    }
  }
}

TEST_F(RelayTest, CloseFramesFromTheRemoteSide) {
  for (const CloseCase& c : close_cases()) {
    SCOPED_TRACE(c.reason.code);
    LogCapture capture;
    Browser browser;
    ASSERT_EQ(browser.open(server_.port(), "/spots_ws"), 101u);
    auto remote = peer_.accept();
    // A relay that fails ends the connection without finishing TLS.
    beast::error_code ignored;
    remote.ws->close(c.reason, ignored);
    Received got = receive(browser.ws);
    if (c.passed) {
      ASSERT_EQ(got.kind, Received::Closed) << got.data;
      EXPECT_EQ(got.reason.code, c.reason.code);
      EXPECT_EQ(std::string(got.reason.reason.data(), got.reason.reason.size()),
                std::string(c.reason.reason.data(), c.reason.reason.size()));
      for (const auto& line : capture.lines()) ADD_FAILURE() << line;
    } else {
      EXPECT_EQ(got.kind, Received::Ended);
      EXPECT_TRUE(capture.wait_for([](const auto& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const auto& e) { return e.level == log::Level::Error; }) == 1;
      }));
    }
  }
}

// Shuts a socket down if the test is still waiting on it after a while, so
// that a read that would never end fails instead of hanging the test.
class Watchdog {
 public:
  Watchdog(int fd, std::chrono::seconds limit)
      : thread_([this, fd, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return disarmed_; })) {
            fired_ = true;
            ::shutdown(fd, SHUT_RDWR);
          }
        }) {}
  // Whether the limit passed and the socket was shut down.
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// A close frame, as the peer sends it over the wire.
std::string close_frame(std::uint16_t code, const std::string& reason, bool masked) {
  std::string frame;
  frame += static_cast<char>(0x88);
  frame += static_cast<char>((masked ? 0x80 : 0) | (2 + reason.size()));
  if (masked) frame += std::string(4, '\0');  // a zero mask leaves the payload as it is
  frame += static_cast<char>(code >> 8);
  frame += static_cast<char>(code & 0xff);
  return frame + reason;
}

// A close frame reaches the other side with its code and reason when it
// arrives, whether its sender then finishes the connection properly or
// drops it: TCP ending without the TLS session's end (the remote side), or
// the browser not waiting for the answer.
TEST_F(RelayTest, CloseFramesPassOnHoweverTheirSenderEnds) {
  struct Case {
    bool from_remote;
    bool dropped;
    std::uint16_t code;
    std::string reason;
  };
  const Case cases[] = {
      {true, false, 1001, "going"},  {true, true, 1001, "going"},  {true, true, 1011, ""},
      {false, false, 1001, "going"}, {false, true, 1001, "going"}, {false, true, 1000, "bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from_remote ? "from the remote side" : "from the browser") +
                 (c.dropped ? ", dropped" : ", ended properly") + " " + std::to_string(c.code));
    LogCapture capture;
    Browser browser;
    ASSERT_EQ(browser.open(server_.port(), "/spots_ws"), 101u);
    auto remote = peer_.accept();
    // A relay that keeps the close to itself fails the test instead of hanging it.
    Watchdog browser_guard(beast::get_lowest_layer(browser.ws).socket().native_handle(),
                           std::chrono::seconds(20));
    Watchdog remote_guard(beast::get_lowest_layer(*remote.ws).native_handle(), std::chrono::seconds(20));
    beast::error_code ignored;
    Received got;
    if (c.from_remote) {
      if (c.dropped) {
        asio::write(remote.ws->next_layer(), asio::buffer(close_frame(c.code, c.reason, false)));
        beast::get_lowest_layer(*remote.ws).shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        remote.ws->close(websocket::close_reason(static_cast<websocket::close_code>(c.code), c.reason),
                         ignored);
      }
      got = receive(browser.ws);
    } else {
      if (c.dropped) {
        asio::write(beast::get_lowest_layer(browser.ws), asio::buffer(close_frame(c.code, c.reason, true)));
        beast::get_lowest_layer(browser.ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        browser.ws.close(websocket::close_reason(static_cast<websocket::close_code>(c.code), c.reason),
                         ignored);
      }
      got = receive(*remote.ws);
    }
    ASSERT_EQ(got.kind, Received::Closed) << got.data;
    EXPECT_EQ(got.reason.code, c.code);
    EXPECT_EQ(std::string(got.reason.reason.data(), got.reason.reason.size()), c.reason);
    EXPECT_FALSE(capture.contains_part("failed"));
  }
}

// Both peers closing at the same moment: each one's close meets the other's
// on its way, in either order. Both closing handshakes end and the relay
// ends normally.
TEST_F(RelayTest, ClosesFromBothSidesAtOnceEndNormally) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    LogCapture capture;
    Browser browser;
    ASSERT_EQ(browser.open(server_.port(), "/spots_ws"), 101u);
    auto remote = peer_.accept();
    Watchdog browser_guard(beast::get_lowest_layer(browser.ws).socket().native_handle(),
                           std::chrono::seconds(20));
    Watchdog remote_guard(beast::get_lowest_layer(*remote.ws).native_handle(), std::chrono::seconds(20));
    beast::error_code remote_ec, browser_ec;
    std::thread remote_close([&] {
      remote.ws->close(websocket::close_reason(websocket::close_code::going_away, "remote"), remote_ec);
    });
    browser.ws.close(websocket::close_reason(websocket::close_code::normal, "browser"), browser_ec);
    remote_close.join();
    // Each close was answered with a close frame, passed on or the stream's own.
    EXPECT_TRUE(!browser_ec || browser_ec == asio::error::eof) << browser_ec.message();
    EXPECT_NE(browser.ws.reason().code, websocket::close_code::none);
    EXPECT_NE(remote.ws->reason().code, websocket::close_code::none) << remote_ec.message();
    EXPECT_FALSE(capture.contains_part("failed"));
  }
}

// A browser that vanishes while the remote side is sending: however the
// relay learns of it (its read ends, or a send to it fails first), the
// remote connection ends, with the relay's 1000 "Goodbye" or without a
// close frame.
TEST_F(RelayTest, VanishedBrowserEndsTheRemoteConnection) {
  Browser browser;
  ASSERT_EQ(browser.open(server_.port(), "/spots_ws"), 101u);
  auto remote = peer_.accept();
  Watchdog remote_guard(beast::get_lowest_layer(*remote.ws).native_handle(), std::chrono::seconds(20));
  beast::get_lowest_layer(browser.ws).close();
  beast::error_code ec;
  for (int i = 0; i < 50 && !ec; ++i) remote.ws->write(asio::buffer("spot " + std::to_string(i)), ec);
  Received got;
  do {
    got = receive(*remote.ws);
  } while (got.kind == Received::Text);
  EXPECT_FALSE(remote_guard.fired());
  if (got.kind == Received::Closed) {
    EXPECT_EQ(got.reason.code, 1000);
    EXPECT_EQ(std::string(got.reason.reason.data(), got.reason.reason.size()), "Goodbye");
  }
}

// The browser's close is passed on, and a remote side that never answers
// it is released after a short while all the same.
TEST_F(RelayTest, ARemoteThatNeverAnswersACloseIsReleased) {
  Browser browser;
  ASSERT_EQ(browser.open(server_.port(), "/spots_ws"), 101u);
  auto remote = peer_.accept();
  int fd = beast::get_lowest_layer(*remote.ws).native_handle();
  asio::write(beast::get_lowest_layer(browser.ws), asio::buffer(close_frame(1001, "going", true)));
  // Reads below the WebSocket layer, so that nothing answers the close frame.
  std::string raw;
  beast::error_code ec;
  char chunk[512];
  while (!ec) {
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 5000), 1) << "the relay held the connection open";
    std::size_t n = remote.ws->next_layer().read_some(asio::buffer(chunk), ec);
    raw.append(chunk, n);
  }
  // The relay's only frame to the remote side: a masked close frame.
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x88);
}

// A side whose connection ends with no close frame (a remote service that
// crashed or restarted, a killed tab) fails the relay: the other side's
// connection ends at once too, so a listening page can reconnect and the
// remote connection of a closed tab is not kept.
TEST_F(RelayTest, ASideGoneWithoutACloseEndsBothConnections) {
  enum class End { TlsClosedNoFrame, Fin, Reset };
  struct Case {
    bool remote_goes;
    End end;
    const char* what;
  };
  const Case cases[] = {
      {true, End::TlsClosedNoFrame, "remote: TLS close_notify and FIN, no close frame"},
      {true, End::Fin, "remote: FIN without close_notify"},
      {true, End::Reset, "remote: reset"},
      {false, End::Fin, "browser: FIN"},
      {false, End::Reset, "browser: reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    // Several at once for a browser: each one's remote connection goes.
    const int count = c.remote_goes ? 1 : 10;
    std::vector<std::unique_ptr<Browser>> browsers;
    std::vector<RemotePeer::Accepted> remotes;
    for (int i = 0; i < count; ++i) {
      browsers.push_back(std::make_unique<Browser>());
      ASSERT_EQ(browsers.back()->open(server_.port(), "/submit_spot"), 101u);
      remotes.push_back(peer_.accept());
    }
    beast::error_code ignored;
    for (int i = 0; i < count; ++i) {
      tcp::socket& socket = c.remote_goes ? beast::get_lowest_layer(*remotes[i].ws)
                                          : beast::get_lowest_layer(browsers[i]->ws).socket();
      if (c.end == End::TlsClosedNoFrame) SSL_shutdown(remotes[i].ws->next_layer().native_handle());
      if (c.end == End::Reset) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      } else {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
    }
    for (int i = 0; i < count; ++i) {
      // The side still there: its connection ends without a close frame.
      int fd = c.remote_goes ? beast::get_lowest_layer(browsers[i]->ws).socket().native_handle()
                             : beast::get_lowest_layer(*remotes[i].ws).native_handle();
      Watchdog guard(fd, std::chrono::seconds(10));
      Received got = c.remote_goes ? receive(browsers[i]->ws) : receive(*remotes[i].ws);
      EXPECT_EQ(got.kind, Received::Ended);
      EXPECT_FALSE(guard.fired()) << "the relay kept the connection open";
    }
    EXPECT_TRUE(capture.wait_for([count](const auto& events) {
      return std::count_if(events.begin(), events.end(), [](const auto& e) {
               return e.level == log::Level::Error && e.target == "tunelink::server";
             }) == count;
    }));
  }
}

TEST_F(RelayTest, BothSidesEndingIsAFailure) {
  LogCapture capture;
  Browser browser;
  ASSERT_EQ(browser.open(server_.port(), "/spots_ws"), 101u);
  auto remote = peer_.accept();
  beast::get_lowest_layer(*remote.ws).close();
  beast::get_lowest_layer(browser.ws).close();
  EXPECT_TRUE(capture.wait_for([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return e.level == log::Level::Error; });
  }));
}

TEST(RelayConnect, FailureEndsTheBrowserConnectionWithoutCloseFrame) {
  SpotService service;
  struct Case {
    std::string host;
    std::string ca;
    const char* what;
  };
  for (const Case& c : {Case{"127.0.0.1:1", TestCertificates::get().ca_file.string(), "unreachable"},
                        Case{service.host(), TestCertificates::get().other_ca_file.string(), "untrusted"}}) {
    SCOPED_TRACE(c.what);
    CertFileScope trust(c.ca);
    LocalServer server(c.host, false);
    LogCapture capture;
    Browser browser;
    ASSERT_EQ(browser.open(server.port(), "/spots_ws"), 101u);
    EXPECT_EQ(receive(browser.ws).kind, Received::Ended);
    EXPECT_TRUE(capture.wait_for([](const auto& events) {
      return std::count_if(events.begin(), events.end(), [](const auto& e) {
               return e.level == log::Level::Error && e.target == "tunelink::server";
             }) == 1;
    }));
  }
}

TEST(RelayRoutes, OriginAndUpgradeChecks) {
  SpotService service;
  CertFileScope trust(TestCertificates::get().ca_file.string());
  LocalServer server(service.host(), false);
  std::string port = std::to_string(server.port());
  struct Case {
    std::vector<std::pair<http::field, std::string>> headers;
    unsigned status;
  };
  std::vector<Case> cases = {
      {{}, 101},
      {{{http::field::origin, "http://127.0.0.1:" + port}}, 101},
      {{{http::field::origin, "http://localhost:" + port}}, 101},
      {{{http::field::origin, "https://" + service.host()}}, 101},
      {{{http::field::origin, "http://evil.example"}}, 403},
      {{{http::field::origin, "http://127.0.0.1:1"}}, 403},
      {{{http::field::origin, "null"}}, 403},
  };
  for (const char* path : {"/spots_ws", "/submit_spot"}) {
    for (const Case& c : cases) {
      Browser browser;
      EXPECT_EQ(browser.open(server.port(), path, c.headers), c.status)
          << path << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
    EXPECT_EQ(fetch(server.port(), http::verb::get, path).status, 400u);
    EXPECT_EQ(fetch(server.port(), http::verb::post, path).status, 405u);
  }
}

// A request that is no upgrade is refused with a text that says why; the
// answers, the 101 included, carry the handshake's headers and nothing of
// the library's own.
TEST(RelayRoutes, RefusalsSayWhyAndAnswersCarryOnlyTheHandshake) {
  SpotService service;
  CertFileScope trust(TestCertificates::get().ca_file.string());
  LocalServer server(service.host(), false);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  struct Case {
    http::verb method;
    Headers headers;
    unsigned status;
    const char* text;  // the body, or the header it must name
  };
  auto with = [&](Headers more) {
    Headers all = upgrade;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {http::verb::post, with({{"Sec-WebSocket-Version", "13"}}), 405, "Request method must be `GET`"},
      {http::verb::get, {}, 400, "Connection"},
      {http::verb::get, {{"Connection", "Upgrade"}}, 400, "Upgrade"},
      {http::verb::get, with({}), 400, "Sec-WebSocket-Version"},
      {http::verb::get, with({{"Sec-WebSocket-Version", "8"}}), 400, "Sec-WebSocket-Version"},
      {http::verb::get, with({{"Sec-WebSocket-Version", "13"}}), 400, "Sec-WebSocket-Key"},
  };
  for (const char* path : {"/radio", "/spots_ws", "/submit_spot"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.text);
      Fetched got = fetch(server.port(), c.method, path, c.headers);
      EXPECT_EQ(got.status, c.status);
      EXPECT_NE(got.body.find(c.text), std::string::npos) << got.body;
      EXPECT_EQ(got.value("Server"), "");
    }
    Browser browser;
    ASSERT_EQ(browser.open(server.port(), path), 101u) << path;
    std::vector<std::string> names;
    for (const auto& field : browser.response) names.emplace_back(field.name_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Sec-WebSocket-Accept", "Upgrade"})) << path;
  }
}

// Two tabs get two relays with two remote connections; a spot submitted
// through a third reaches both through the stand-in service.
TEST(RelayWithSpotService, SubmittedSpotReachesEveryListener) {
  SpotService service;
  CertFileScope trust(TestCertificates::get().ca_file.string());
  LocalServer server(service.host(), false);
  Browser first, second, submitter;
  ASSERT_EQ(first.open(server.port(), "/spots_ws"), 101u);
  ASSERT_EQ(second.open(server.port(), "/spots_ws"), 101u);
  // The relays reach the service after the browsers' upgrades; a spot goes
  // only to listeners the service already has.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fetch_direct(service.port(), "/stats").body.find(R"("listeners":2)") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the relays did not reach the service";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(submitter.open(server.port(), "/submit_spot"), 101u);
  const std::string spot = R"({"dx_callsign":"K1ABC","de_callsign":"N0CALL","freq":14074000,"mode":"FT8"})";
  send(submitter.ws, spot);
  Received got = receive(first.ws);
  EXPECT_EQ(got.kind, Received::Text);
  EXPECT_EQ(got.data, spot);
  Received other = receive(second.ws);
  EXPECT_EQ(other.data, spot);
  first.ws.close(websocket::close_code::normal);
  EXPECT_NE(fetch_direct(service.port(), "/spots").body.find("K1ABC"), std::string::npos);
}

TEST(RelayMessages, CloseCodesPassedOn) {
  std::vector<std::uint16_t> passed;
  for (unsigned code = 0; code <= 5000; ++code) {
    RelayMessage close{RelayMessage::Kind::Close, "",
                       RelayMessage::CloseFrame{static_cast<std::uint16_t>(code), "r"}};
    bool to_remote = true, to_browser = true;
    try {
      RelayMessage out = to_remote_message(close);
      EXPECT_EQ(out.close->code, code);
      EXPECT_EQ(out.close->reason, "r");
    } catch (const Error&) {
      to_remote = false;
    }
    try {
      to_browser_message(close);
    } catch (const Error&) {
      to_browser = false;
    }
    EXPECT_EQ(to_remote, to_browser) << code;
    if (to_remote) passed.push_back(static_cast<std::uint16_t>(code));
  }
  EXPECT_EQ(passed, (std::vector<std::uint16_t>{1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010,
                                                1011, 1012, 1013}));
  for (auto kind : {RelayMessage::Kind::Text, RelayMessage::Kind::Binary, RelayMessage::Kind::Ping,
                    RelayMessage::Kind::Pong, RelayMessage::Kind::Close}) {
    RelayMessage message{kind, std::string("x\0y", 3), std::nullopt};
    RelayMessage out = to_browser_message(message);
    EXPECT_EQ(out.kind, kind);
    EXPECT_EQ(out.payload, message.payload);
    EXPECT_FALSE(out.close.has_value());
  }
}

}  // namespace
}  // namespace tunelink::testing
