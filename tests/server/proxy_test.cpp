// The page proxy, through the real local server, against the stand-in spot
// service over TLS.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/dummy.h"
#include "fixtures/log_capture.h"
#include "fixtures/ws_client.h"
#include "server/app_state.h"
#include "server/proxy.h"
#include "server/spots_harness.h"

namespace tunelink::testing {
namespace {

using boost::beast::http::verb;

// Fixture that shares one SpotService across every test of the suite and gives each test its own
// CertFileScope built from the test CA file.
class ProxyTest : public ::testing::Test {
 protected:
  // Created once before the first ProxyTest test and deleted after the last, so whatever state the
  // service keeps carries across these tests.
  static void SetUpTestSuite() { service_ = new SpotService(); }
  static void TearDownTestSuite() {
    // The pointer is cleared after deletion so no later use can reach the freed service.
    delete service_;
    service_ = nullptr;
  }
  // A non-static member, so a fresh scope is made with each test's fixture and lasts exactly as
  // long as that test.
  CertFileScope trust_{TestCertificates::get().ca_file.string()};
  static SpotService* service_;
};
SpotService* ProxyTest::service_ = nullptr;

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
  // Clearing secure changes only the scheme; host, port and path follow the same rules.
  state.secure = false;
  EXPECT_EQ(proxy_url(state, "/x"), "http://spots.example:8443/x");
}

// Whatever the browser sends, the remote side sees a plain GET of the same
// path and query, with none of the browser's headers and no body.
TEST_F(ProxyTest, EveryRequestBecomesABareGet) {
  // Each case goes through the real local server to the suite's shared service.
  LocalServer server(service_->host(), false);
  struct Case {
    verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string upstream_target;
  };
  // The cases cover a POST with a body, a DELETE, browser headers that must not be forwarded, and
  // an absolute-form target that must reach the remote side as origin-form.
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
    // The /echo reply is a JSON description of the request the remote side received, and the
    // checks below search it as plain text.
    Fetched got = fetch(server.port(), c.method, c.target, c.headers, c.body);
    ASSERT_EQ(got.status, 200u) << c.target;
    EXPECT_NE(got.body.find(R"("method":"GET")"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("\"target\":\"" + c.upstream_target + "\""), std::string::npos) << got.body;
    // A POST body must not reach the remote side either: the forwarded request has zero body
    // length.
    EXPECT_NE(got.body.find(R"("body_length":0)"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find(R"(["Accept","*/*"])"), std::string::npos) << got.body;
    // Each header entry in the echo starts with `["Name"`, so the absence of that prefix shows the
    // header was not forwarded. Content-Type and Content-Length are included because the POST case
    // would otherwise bring them along.
    for (const char* name : {"Cookie", "Authorization", "Range", "If-Modified-Since", "If-None-Match",
                             "X-Custom", "Content-Type", "Content-Length"}) {
      EXPECT_EQ(got.body.find(std::string("[\"") + name + "\""), std::string::npos)
          << name << " in " << got.body;
    }
  }
}

// Status codes outside the usual set, such as 418, must pass through too, along with the service's
// own X-Spotservice header.
TEST_F(ProxyTest, StatusHeadersAndBodyPassUnchanged) {
  LocalServer server(service_->host(), false);
  for (unsigned code : {200u, 404u, 500u, 418u}) {
    Fetched got = fetch(server.port(), verb::get, "/status/" + std::to_string(code));
    EXPECT_EQ(got.status, code);
    EXPECT_EQ(got.body, "status " + std::to_string(code));
    EXPECT_EQ(got.value("X-Spotservice"), "status");
  }
  Fetched headers = fetch(server.port(), verb::get, "/headers");
  // Repeated headers arrive as separate values in their original order, not merged into one.
  EXPECT_EQ(headers.values("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));
  EXPECT_EQ(headers.values("X-Custom"), (std::vector<std::string>{"One", "Two"}));
  // The value 7 is the length of the body "headers", so the length comes through as the upstream
  // sent it.
  EXPECT_EQ(headers.value("Content-Length"), "7");
  EXPECT_EQ(headers.body, "headers");

  // HEAD is fetched as a GET; the browser gets the head alone.
  Fetched head = fetch(server.port(), verb::head, "/headers");
  EXPECT_EQ(head.status, 200u);
  // The head still advertises the GET body's length of 7, even though no body follows it.
  EXPECT_EQ(head.value("Content-Length"), "7");
  EXPECT_EQ(head.body, "");
}

// Ten redirects are followed to the final "redirected" body; an eleventh turns the whole request
// into a 400 with an empty body.
TEST_F(ProxyTest, RedirectsFollowedUpToTen) {
  LocalServer server(service_->host(), false);
  // The capture starts before both fetches, so the single error counted below also proves that the
  // ten-hop fetch logged none.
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

// Two ways to fail before any upstream head arrives. Port 1 on loopback is an unreachable host.
// Trusting only other_ca_file makes the service's certificate untrusted.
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
    // Declared inside the loop, after the fixture's trust_, so each case runs with its own CA file
    // for its own server.
    CertFileScope trust(c.trusted_ca);
    LocalServer server(c.host, false);
    LogCapture capture;
    Fetched got = fetch(server.port(), verb::get, "/echo");
    EXPECT_EQ(got.status, 400u) << c.what;
    EXPECT_EQ(got.body, "") << c.what;
    // A failure answer carries no upstream headers, such as cookies.
    EXPECT_EQ(got.value("Set-Cookie"), "");
    auto events = capture.events();
    // Exactly one event of any level is expected, which is stricter than counting only the errors.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_TRUE(events[0].message.starts_with("Error: ")) << events[0].message;
  }
}

// A body much larger than any buffer goes through while the program's
// memory stays flat: it is passed on piece by piece, never held whole.
TEST_F(ProxyTest, LargeBodyStreamsWithBoundedMemory) {
  LocalServer server(service_->host(), false);
  // 256 MiB, far more than the memory limit checked at the end allows to be held at once.
  constexpr std::uint64_t size = 256ull * 1024 * 1024;
  boost::asio::io_context context;
  boost::beast::tcp_stream stream(context);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::beast::http::request<boost::beast::http::empty_body> request(
      verb::get, "/big?bytes=" + std::to_string(size), 11);
  request.set(boost::beast::http::field::host, "127.0.0.1");
  boost::beast::http::write(stream, request);
  boost::beast::flat_buffer buffer;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser;
  // The parser's default body limit would stop the read long before 256 MiB, so it is lifted.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::http::read_header(stream, buffer, parser);
  ASSERT_EQ(parser.get().result_int(), 200u);
  // The test expects the body to reach the browser with chunked framing.
  EXPECT_EQ(parser.get()[boost::beast::http::field::transfer_encoding], "chunked");
  // Resident size is measured only after the head has been read, so connection setup does not
  // count toward growth.
  std::size_t before = resident_bytes();
  std::size_t peak = before;
  std::uint64_t received = 0;
  bool pattern_ok = true;
  // Each read fills at most this 64 KiB window. need_buffer only means the window is full, so it
  // is not treated as a failure.
  std::vector<char> piece(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::beast::error_code ec;
    boost::beast::http::read(stream, buffer, parser, ec);
    if (ec && ec != boost::beast::http::error::need_buffer) FAIL() << ec.message();
    // The parser shrinks body().size by the bytes it wrote, so the difference is this round's
    // count.
    std::size_t got = piece.size() - parser.get().body().size;
    // The step is odd and 65536 is a power of two, so the samples drift across every position of
    // the pattern. The expected byte is 'a' + ((offset mod 65536) mod 26); for example, offset 27
    // gives 'b' and offset 65536 gives 'a' again.
    for (std::size_t i = 0; i < got; i += 4099) {
      if (piece[i] != static_cast<char>('a' + (received + i) % (64 * 1024) % 26)) pattern_ok = false;
    }
    received += got;
    // This holds only on the read that crosses a 16 MiB multiple, so memory is sampled about
    // sixteen times. For example, received going from 16 MiB - 32 KiB to 16 MiB + 32 KiB leaves a
    // remainder of 32 KiB, which is less than got.
    if (received % (16 * 1024 * 1024) < got) peak = std::max(peak, resident_bytes());
  }
  EXPECT_EQ(received, size);
  EXPECT_TRUE(pattern_ok);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in quarantine (256 MiB), so the
  // resident size says nothing here; the plain build checks it.
  (void)peak;
#else
  // The 48 MiB limit is well under the 256 MiB body, so buffering the whole response would fail
  // this check.
  EXPECT_LT(peak - before, 48u * 1024 * 1024) << "resident memory grew while streaming";
#endif
}

// On /cut the head, with Content-Length 1000, reaches the browser before the upstream stops. The
// expected result is a 200 whose body ends short of that length, with no "Error: " line, rather
// than a 400.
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
  LocalServer server(service_->host(), false);
  {
    boost::asio::io_context context;
    boost::beast::tcp_stream stream(context);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    // A 4 GiB body, so the transfer is certain to be still running when the browser closes.
    boost::beast::http::request<boost::beast::http::empty_body> request(verb::get, "/big?bytes=4294967296",
                                                                        11);
    request.set(boost::beast::http::field::host, "127.0.0.1");
    boost::beast::http::write(stream, request);
    char first[4096];
    // Reading the first bytes ensures the transfer has started before the service's counter is
    // checked.
    stream.read_some(boost::asio::buffer(first));
    // /stats is fetched straight from the service, bypassing the proxy, and shows exactly one big
    // transfer in progress.
    ASSERT_NE(fetch_direct(service_->port(), "/stats").body.find(R"("big_active":1)"), std::string::npos);
  }  // the browser closes its connection here
  // Polls every 20 ms for up to 20 s until the counter drops to 0; stats keeps the last reading
  // for the failure message.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = fetch_direct(service_->port(), "/stats").body;
    if (stats.find(R"("big_active":0)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(stats.find(R"("big_active":0)"), std::string::npos) << stats;
}

// A scripted remote fails before, in the middle of and after the head. The
// browser gets either the 400 failure with its one "Error: " line, or the
// upstream head with the body cut short and nothing logged: never a 500,
// never a response that looks complete.
TEST(ProxyFaults, FailuresBeforeInAndAfterTheHead) {
  // Each case scripts a remote that sends some bytes and then ends the connection in one of three
  // ways. Failure accepts only the 400 answer, CutShort only a truncated 200, and
  // FailureOrCutShort either one.
  CertFileScope trust(TestCertificates::get().ca_file.string());
  using End = void (*)(ScriptedRemote::TlsStream&);
  enum Outcome { Failure, CutShort, FailureOrCutShort };
  struct Case {
    const char* what;
    std::string bytes;
    End end;
    Outcome outcome;
  };
  // partial_head stops in the middle of a header name. sized_head promises 100 bytes. chunked_head
  // uses chunked framing, and open_head has no length, so its body runs until the connection
  // closes.
  const std::string partial_head = "HTTP/1.1 200 OK\r\nContent-Ty";
  const std::string sized_head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string open_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"nothing, reset", "", &ScriptedRemote::end_reset, Failure},
      {"nothing, truncated", "", &ScriptedRemote::end_truncated, Failure},
      {"partial head, reset", partial_head, &ScriptedRemote::end_reset, Failure},
      {"partial head, truncated", partial_head, &ScriptedRemote::end_truncated, Failure},
      {"partial head, clean end", partial_head, &ScriptedRemote::end_clean, Failure},
      {"head, no body, reset", sized_head, &ScriptedRemote::end_reset, FailureOrCutShort},
      {"head, no body, truncated", sized_head, &ScriptedRemote::end_truncated, FailureOrCutShort},
      {"head, no body, clean end", sized_head, &ScriptedRemote::end_clean, FailureOrCutShort},
      {"sized body cut, reset", sized_head + "0123456789", &ScriptedRemote::end_reset, FailureOrCutShort},
      {"chunked body cut, truncated", chunked_head + "a\r\n0123456789\r\n", &ScriptedRemote::end_truncated,
       FailureOrCutShort},
      {"chunked body cut, reset", chunked_head + "a\r\n0123456789\r\n", &ScriptedRemote::end_reset,
       FailureOrCutShort},
      {"close-delimited body cut, reset", open_head + "0123456789", &ScriptedRemote::end_reset,
       FailureOrCutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a fresh remote, server and log capture, so events from one case cannot leak
    // into the next.
    ScriptedRemote remote;
    LocalServer server(remote.host(), false);
    LogCapture capture;
    remote.serve([&c](ScriptedRemote::TlsStream& stream, const std::string&) {
      if (!c.bytes.empty()) ScriptedRemote::write(stream, c.bytes);
      c.end(stream);
    });
    Fetched got = fetch(server.port(), verb::get, "/page");
    // The script is waited for after the fetch, so the remote has finished before the logs are
    // inspected.
    remote.wait();
    std::vector<CapturedEvent> errors;
    for (const auto& event : capture.events()) {
      if (event.level == log::Level::Error) errors.push_back(event);
    }
    if (got.status == 400u) {
      EXPECT_NE(c.outcome, CutShort);
      EXPECT_EQ(got.body, "");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].message.starts_with("Error: ")) << errors[0].message;
    } else {
      EXPECT_NE(c.outcome, Failure) << "status " << got.status;
      EXPECT_EQ(got.status, 200u);
      EXPECT_FALSE(got.complete) << "a cut body reached the browser as a complete one";
      // Whatever body arrived must be a prefix of "0123456789". Four bytes must read "0123", and
      // an empty body also passes.
      EXPECT_EQ(got.body, std::string("0123456789").substr(0, got.body.size()));
      // The streamed message is built only when the check fails, which means errors is non-empty,
      // so errors[0] exists.
      EXPECT_TRUE(errors.empty()) << errors[0].message;
    }
  }
}

// A response split into its status line, its headers in wire order with names as written, and the
// untouched rest of the bytes.
struct RawResponse {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Splits at the first blank line. The head keeps its final CRLF so every header line, including
// the last, ends in a CRLF the loop can find. For example, "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nhi"
// yields status "HTTP/1.1 200 OK", header ("X", "1") and body "hi". Only leading spaces of a value
// are stripped.
RawResponse parse_raw(const std::string& raw) {
  RawResponse out;
  std::size_t end = raw.find("\r\n\r\n");
  // With no blank line every field stays empty, so the caller's status-line check fails.
  if (end == std::string::npos) return out;
  std::string head = raw.substr(0, end + 2);
  out.body = raw.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  out.status_line = head.substr(0, line_end);
  // Header parsing starts just past the status line's CRLF.
  for (std::size_t at = line_end + 2; at < head.size();) {
    std::size_t next = head.find("\r\n", at);
    std::string line = head.substr(at, next - at);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), value);
    at = next + 2;
  }
  return out;
}

// The upstream's status line and headers reach the browser as they came:
// nothing is added (no length for a response without a body, no date, no
// framing the upstream did not use) and the reason phrase is kept. Only
// the connection's own header follows the browser's connection; a body
// framed both ways goes out chunked, without its Content-Length; a status
// line without a reason phrase gets the standard one.
TEST(ProxyFaults, HeadersPassUnchanged) {
  CertFileScope trust(TestCertificates::get().ca_file.string());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string upstream;  // sent after the request's head, then the connection ends cleanly
    const char* version;   // of the browser's request
    std::string status_line;
    Headers headers;  // every header but Connection
    std::string body;
  };
  // Interesting cases: a chunked body sent to an HTTP/1.0 browser arrives dechunked as "hello
  // world" under a 1.0 status line, while a 1.1 browser gets the chunks as sent. When both framing
  // headers are present, Content-Length 3 is dropped. An interim 100 response is not passed on,
  // and folded header lines are joined with single spaces.
  const Case cases[] = {
      {"204",
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\nConnection: close\r\n\r\n",
       "1.1",
       "HTTP/1.1 204 No Content",
       {{"X-A", "1"}},
       ""},
      {"304",
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n",
       "1.1",
       "HTTP/1.1 304 Not Modified",
       {{"ETag", "\"v1\""}},
       ""},
      {"418 and its reason",
       "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 5\r\nX-B: b\r\nConnection: close\r\n\r\nshort",
       "1.1",
       "HTTP/1.1 418 I'm a teapot",
       {{"Content-Length", "5"}, {"X-B", "b"}},
       "short"},
      {"599 and its reason",
       "HTTP/1.1 599 Custom Reason\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       "1.1",
       "HTTP/1.1 599 Custom Reason",
       {{"Content-Length", "2"}},
       "ok"},
      {"chunked to HTTP/1.0",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-C: c\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "1.0",
       "HTTP/1.0 200 OK",
       {{"X-C", "c"}},
       "hello world"},
      {"chunked to HTTP/1.1",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "1.1",
       "HTTP/1.1 200 OK",
       {{"Transfer-Encoding", "chunked"}},
       "5\r\nhello\r\n0\r\n\r\n"},
      {"both framing headers",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "1.1",
       "HTTP/1.1 200 OK",
       {{"Transfer-Encoding", "chunked"}},
       "5\r\nhello\r\n0\r\n\r\n"},
      {"no reason phrase, a known code",
       "HTTP/1.1 404\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno",
       "1.1",
       "HTTP/1.1 404 Not Found",
       {{"Content-Length", "2"}},
       "no"},
      {"an empty reason phrase, a code without a standard one",
       "HTTP/1.1 299 \r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       "1.1",
       "HTTP/1.1 299 Success",
       {{"Content-Length", "2"}},
       "ok"},
      {"close-delimited",
       "HTTP/1.1 200 OK\r\nX-D: d\r\nConnection: close\r\n\r\nuntil the end",
       "1.1",
       "HTTP/1.1 200 OK",
       {{"X-D", "d"}},
       "until the end"},
      {"after an interim response: names as written, repeats kept, folded lines joined",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 200 Fine\r\nx-lower: a\r\nX-Fold: one\r\n  two\r\n three\r\nSet-Cookie: a=1\r\n"
       "Set-Cookie: b=2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       "1.1",
       "HTTP/1.1 200 Fine",
       {{"x-lower", "a"},
        {"X-Fold", "one two three"},
        {"Set-Cookie", "a=1"},
        {"Set-Cookie", "b=2"},
        {"Content-Length", "2"}},
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRemote remote;
    LocalServer server(remote.host(), false);
    remote.serve([&c](ScriptedRemote::TlsStream& stream, const std::string&) {
      ScriptedRemote::write(stream, c.upstream);
      ScriptedRemote::end_clean(stream);
    });
    // A 1.1 request asks for Connection: close so the exchange ends after one response; a 1.0
    // request closes by default.
    std::string request = std::string("GET /page HTTP/") + c.version + "\r\nHost: 127.0.0.1\r\n" +
                          (std::string(c.version) == "1.1" ? "Connection: close\r\n" : "") + "\r\n";
    RawResponse got = parse_raw(raw_exchange(server.port(), request, std::chrono::seconds(30)));
    remote.wait();
    EXPECT_EQ(got.status_line, c.status_line);
    Headers headers;
    for (const auto& header : got.headers) {
      // Connection is left out of the comparison because it follows the browser's connection
      // rather than the upstream's.
      if (header.first != "Connection") headers.push_back(header);
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(got.body, c.body);
  }
}

// Waits until `fd` is readable (at most `limit`) and reads what is there;
// false when nothing came in time.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  // Polls one descriptor for POLLIN. A hang-up or end of stream also counts as readable, which the
  // caller relies on.
  pollfd ready{fd, POLLIN, 0};
  // Only a return of exactly 1 means ready; a timeout (0) or an error (-1) gives false.
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

// A browser that leaves before the remote side has answered: the upstream
// connection is closed at once, not held until the remote answers.
TEST(ProxyFaults, BrowserGoneBeforeTheHeadClosesTheUpstreamConnection) {
  CertFileScope trust(TestCertificates::get().ca_file.string());
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    ScriptedRemote remote;
    LocalServer server(remote.host(), false);
    // Set when the remote receives the request, so the browser leaves only after the upstream
    // request is in flight.
    std::promise<void> asked;
    std::atomic<bool> released{false};
    remote.serve([&](ScriptedRemote::TlsStream& stream, const std::string&) {
      asked.set_value();
      // Never answers; only watches for the end of the connection.
      if (!wait_readable(stream.next_layer().native_handle(), std::chrono::seconds(10))) return;
      char byte = 0;
      boost::system::error_code ec;
      // The proxy has nothing more to send after its request, so this one-byte read can only end
      // in an error when the proxy closes. Data arriving instead leaves released false.
      stream.read_some(boost::asio::buffer(&byte, 1), ec);
      released = ec.failed();
    });
    {
      boost::asio::io_context context;
      boost::asio::ip::tcp::socket browser(context);
      browser.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
      boost::asio::write(browser, boost::asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
      ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
      // Linger on with a zero timeout makes the close send a reset instead of an orderly shutdown,
      // so both ways of leaving are covered.
      if (reset) browser.set_option(boost::asio::socket_base::linger(true, 0));
    }  // the browser leaves here
    remote.wait();
    EXPECT_TRUE(released) << "the upstream connection stayed open";
  }
}

// The head reaches the browser as soon as it is complete, not with the
// body's first piece.
TEST(ProxyFaults, TheHeadGoesOutBeforeTheBody) {
  CertFileScope trust(TestCertificates::get().ca_file.string());
  ScriptedRemote remote;
  LocalServer server(remote.host(), false);
  std::promise<void> head_seen;
  std::future<void> head_seen_future = head_seen.get_future();
  // Written by the remote's handler and read only after remote.wait() has returned.
  bool head_first = false;
  remote.serve([&](ScriptedRemote::TlsStream& stream, const std::string&) {
    ScriptedRemote::write(stream, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    // The remote withholds the body until the browser has seen the blank line. If the head were
    // held back with the body, the 10 s wait times out and head_first stays false, but the body is
    // still sent so the test can finish.
    head_first = head_seen_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ScriptedRemote::write(stream, "body");
    ScriptedRemote::end_clean(stream);
  });
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket browser(context);
  browser.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::asio::write(browser, boost::asio::buffer(std::string("GET /events HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string raw;
  boost::system::error_code ec;
  char chunk[1024];
  bool told = false;
  // Reads until the body's last bytes arrive or the connection fails. The promise is set only
  // once, on the read where the blank line first appears.
  while (!ec) {
    std::size_t n = browser.read_some(boost::asio::buffer(chunk), ec);
    raw.append(chunk, n);
    if (!told && raw.find("\r\n\r\n") != std::string::npos) {
      told = true;
      head_seen.set_value();
    }
    if (raw.ends_with("body")) break;
  }
  remote.wait();
  EXPECT_TRUE(head_first) << "the head waited for the body";
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nbody")) << raw;
}

}  // namespace
}  // namespace tunelink::testing
