// The page proxy, through the real local server, against the stand-in spot
// service over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dummy.h"
#include "fixtures/log_capture.h"
#include "server/app_state.h"
#include "server/proxy.h"
#include "spots/spots_harness.h"

namespace tunelink::testing {
namespace {

using boost::beast::http::verb;

// One SpotService serves the whole suite, and every test reuses its host and port. Each test also
// trusts the test CA through trust_ for its own lifetime.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new SpotService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  CertFileScope trust_{TestCertificates::get().ca_file.string()};
  static SpotService* service_;
};
SpotService* ProxyTest::service_ = nullptr;

// proxy_url keeps the path and query as received, drops the scheme and host of an absolute-form
// target, and supplies "/" when no path is left. It uses the state's host with https, or http once
// secure is false. An authority-form target such as "other.example:443" gets nothing after the
// host.
TEST(ProxyUrl, PathAndQueryAsReceived) {
  auto channel = make_event_channel();
  AppState state{"spots.example:8443", 0, true, SharedRig(std::make_unique<DummyRig>()), nullptr,
                 channel.first};
  struct Case {
    const char* target;
    const char* url;
  };
  for (const Case& c : {Case{"/", "https://spots.example:8443/"},
                        Case{"/spots?band=20m&x=%2F", "https://spots.example:8443/spots?band=20m&x=%2F"},
                        Case{"/a/../b//c", "https://spots.example:8443/a/../b//c"},
                        Case{"http://other.example/p?q=1", "https://spots.example:8443/p?q=1"},
                        Case{"http://other.example", "https://spots.example:8443/"},
                        Case{"http://other.example?q", "https://spots.example:8443/?q"},
                        Case{"other.example:443", "https://spots.example:8443"}}) {
    EXPECT_EQ(proxy_url(state, c.target), c.url) << c.target;
  }
  state.secure = false;
  EXPECT_EQ(proxy_url(state, "/x"), "http://spots.example:8443/x");
}

// Whatever the browser sends, the remote side sees a plain GET of the same
// path and query, with none of the browser's headers and no body.
TEST_F(ProxyTest, EveryRequestBecomesABareGet) {
  LocalServer server(service_->host(), false);
  struct Case {
    verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string upstream_target;
  };
  // The checks below read /echo's reply as JSON with method, target, body_length and each header
  // as a ["Name", ...] pair. The last case shows an absolute-form target arriving in origin form.
  std::vector<Case> cases = {
      {verb::get, "/echo", {}, "", "/echo"},
      {verb::get, "/echo?band=20m&call=K1%20ABC", {}, "", "/echo?band=20m&call=K1%20ABC"},
      {verb::post, "/echo", {{"Content-Type", "application/json"}}, R"({"spot":1})", "/echo"},
      {verb::delete_, "/echo?x", {}, "", "/echo?x"},
      {verb::get,
       "/echo",
       {{"Cookie", "session=secret"},
        {"Authorization", "Bearer t"},
        {"Range", "bytes=0-1"},
        {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"If-None-Match", "\"x\""},
        {"X-Custom", "1"}},
       "",
       "/echo"},
      {verb::get, "http://127.0.0.1/echo?abs=1", {}, "", "/echo?abs=1"},
  };
  for (const Case& c : cases) {
    Fetched got = fetch(server.port(), c.method, c.target, c.headers, c.body);
    ASSERT_EQ(got.status, 200u) << c.target;
    EXPECT_NE(got.body.find(R"("method":"GET")"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("\"target\":\"" + c.upstream_target + "\""), std::string::npos) << got.body;
    EXPECT_NE(got.body.find(R"("body_length":0)"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find(R"(["Accept","*/*"])"), std::string::npos) << got.body;
    // Content-Type and Content-Length from the POST case are dropped together with the browser's
    // other headers.
    for (const char* name : {"Cookie", "Authorization", "Range", "If-Modified-Since", "If-None-Match",
                             "X-Custom", "Content-Type", "Content-Length"}) {
      EXPECT_EQ(got.body.find(std::string("[\"") + name + "\""), std::string::npos)
          << name << " in " << got.body;
    }
  }
}

// Error codes and the unusual 418 come back as given, with the service's body and X-Spotservice
// header. Repeated headers keep every value, in order.
TEST_F(ProxyTest, StatusHeadersAndBodyPassUnchanged) {
  LocalServer server(service_->host(), false);
  for (unsigned code : {200u, 404u, 500u, 418u}) {
    Fetched got = fetch(server.port(), verb::get, "/status/" + std::to_string(code));
    EXPECT_EQ(got.status, code);
    EXPECT_EQ(got.body, "status " + std::to_string(code));
    EXPECT_EQ(got.value("X-Spotservice"), "status");
  }
  Fetched headers = fetch(server.port(), verb::get, "/headers");
  EXPECT_EQ(headers.values("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));
  EXPECT_EQ(headers.values("X-Custom"), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(headers.value("Content-Length"), "7");
  EXPECT_EQ(headers.body, "headers");

  // HEAD is fetched as a GET; the browser gets the head alone.
  Fetched head = fetch(server.port(), verb::head, "/headers");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.value("Content-Length"), "7");
  EXPECT_EQ(head.body, "");
}

// Ten redirects are followed to the final body. An eleventh makes the proxy answer 400 with an
// empty body and log exactly one error, from target tunelink::server.
TEST_F(ProxyTest, RedirectsFollowedUpToTen) {
  LocalServer server(service_->host(), false);
  LogCapture capture;
  Fetched ten = fetch(server.port(), verb::get, "/redirect/10");
  EXPECT_EQ(ten.status, 200u);
  EXPECT_EQ(ten.body, "redirected");

  Fetched eleven = fetch(server.port(), verb::get, "/redirect/11");
  EXPECT_EQ(eleven.status, 400u);
  EXPECT_EQ(eleven.body, "");
  auto events = capture.events();
  int errors = 0;
  for (const auto& event : events) {
    if (event.level == log::Level::Error) {
      ++errors;
      EXPECT_EQ(event.target, "tunelink::server");
      EXPECT_TRUE(event.message.starts_with("Error: ")) << event.message;
    }
  }
  EXPECT_EQ(errors, 1);
}

// A refused connection to port 1 and a certificate from an untrusted CA both give 400 with no
// body, no Set-Cookie and exactly one logged event.
TEST_F(ProxyTest, FailuresAnswer400WithOneErrorLine) {
  struct Case {
    std::string host;
    std::string trusted_ca;
    const char* what;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:1", TestCertificates::get().ca_file.string(), "unreachable host"},
      {service_->host(), TestCertificates::get().other_ca_file.string(), "untrusted certificate"},
  };
  for (const Case& c : cases) {
    // This scope replaces the fixture's trusted CA for the case, which makes the second row fail
    // the TLS check.
    CertFileScope trust(c.trusted_ca);
    LocalServer server(c.host, false);
    LogCapture capture;
    Fetched got = fetch(server.port(), verb::get, "/echo");
    EXPECT_EQ(got.status, 400u) << c.what;
    EXPECT_EQ(got.body, "") << c.what;
    EXPECT_EQ(got.value("Set-Cookie"), "");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_TRUE(events[0].message.starts_with("Error: ")) << events[0].message;
  }
}

// A body much larger than any buffer goes through while the program's
// memory stays flat: it is passed on piece by piece, never held whole.
TEST_F(ProxyTest, LargeBodyStreamsWithBoundedMemory) {
  LocalServer server(service_->host(), false);
  // 256 MiB, far above the 48 MiB growth allowed below.
  constexpr std::uint64_t size = 256ull * 1024 * 1024;
  boost::asio::io_context context;
  boost::beast::tcp_stream stream(context);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::beast::http::request<boost::beast::http::empty_body> request(
      verb::get, "/big?bytes=" + std::to_string(size), 11);
  boost::beast::http::write(stream, request);
  boost::beast::flat_buffer buffer;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser;
  // Without this, Beast's default body limit for responses would stop the read long before 256
  // MiB.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::http::read_header(stream, buffer, parser);
  ASSERT_EQ(parser.get().result_int(), 200u);
  // The proxy answers chunked rather than with a Content-Length.
  EXPECT_EQ(parser.get()[boost::beast::http::field::transfer_encoding], "chunked");
  std::size_t before = resident_bytes();
  std::size_t peak = before;
  std::uint64_t received = 0;
  bool pattern_ok = true;
  std::vector<char> piece(64 * 1024);
  // Each read fills at most the 64 KiB piece. need_buffer only means the piece is full, so it is
  // not treated as a failure.
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::beast::error_code ec;
    boost::beast::http::read(stream, buffer, parser, ec);
    if (ec && ec != boost::beast::http::error::need_buffer) FAIL() << ec.message();
    std::size_t got = piece.size() - parser.get().body().size;
    // Samples every 4099th byte against the expected pattern, 'a' plus the offset modulo 65536
    // modulo 26. Offset 65537, for instance, must hold 'b'.
    for (std::size_t i = 0; i < got; i += 4099) {
      if (piece[i] != static_cast<char>('a' + (received + i) % (64 * 1024) % 26)) pattern_ok = false;
    }
    received += got;
    // True only when this piece crossed a 16 MiB boundary, so the resident size is sampled about
    // sixteen times.
    if (received % (16 * 1024 * 1024) < got) peak = std::max(peak, resident_bytes());
  }
  EXPECT_EQ(received, size);
  EXPECT_TRUE(pattern_ok);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in quarantine (256 MiB), so the
  // resident size says nothing here; the plain build checks it.
  (void)peak;
#else
  EXPECT_LT(peak - before, 48u * 1024 * 1024) << "resident memory grew while streaming";
#endif
}

// The status and a Content-Length of 1000 are already sent when the remote transfer breaks. The
// browser therefore sees a 200 that ends early, and no error is logged.
TEST_F(ProxyTest, FailureMidBodyCutsTheResponseShort) {
  LocalServer server(service_->host(), false);
  LogCapture capture;
  Fetched got = fetch(server.port(), verb::get, "/cut");
  EXPECT_EQ(got.status, 200u);
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.value("Content-Length"), "1000");
  EXPECT_EQ(got.body.substr(0, 10), "0123456789");
  EXPECT_FALSE(capture.contains_part("Error: "));
}

// A browser that goes away mid-body releases the remote transfer.
TEST_F(ProxyTest, VanishedBrowserReleasesTheTransfer) {
  // The 4 GiB request keeps the remote transfer busy while the browser reads one piece. /stats,
  // fetched straight from the service, counts the active /big transfers.
  LocalServer server(service_->host(), false);
  {
    boost::asio::io_context context;
    boost::beast::tcp_stream stream(context);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    boost::beast::http::request<boost::beast::http::empty_body> request(verb::get, "/big?bytes=4294967296",
                                                                        11);
    boost::beast::http::write(stream, request);
    char first[4096];
    stream.read_some(boost::asio::buffer(first));
    ASSERT_NE(fetch_direct(service_->port(), "/stats").body.find(R"("big_active":1)"), std::string::npos);
  }  // the browser closes its connection here
  // Releasing can take a while, so /stats is polled every 20 ms for up to 20 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = fetch_direct(service_->port(), "/stats").body;
    if (stats.find(R"("big_active":0)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(stats.find(R"("big_active":0)"), std::string::npos) << stats;
}

}  // namespace
}  // namespace tunelink::testing
