// The HTTP client's engines on their loops: transfers sharing one loop,
// back-pressure and its release, transfers dropped at every stage, two loops
// at once, what is reused between transfers (connections on a loop, TLS
// sessions across loops), a pooled connection the remote side reset, and a
// proxy named by the environment.
#include "server/http_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/spots_harness.h"

namespace tunelink::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `loop` until every future is ready, for at most `limit`.
template <typename T>
bool run_until_ready(asio::io_context& loop, std::vector<std::future<T>>& results,
                     std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto all_ready = [&results] {
    for (auto& result : results) {
      if (result.wait_for(0s) != std::future_status::ready) return false;
    }
    return true;
  };
  loop.restart();
  while (!all_ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.run_one_for(100ms);
  }
  return true;
}

template <typename T>
T run_one(asio::io_context& loop, asio::awaitable<T> task) {
  std::vector<std::future<T>> results;
  results.push_back(asio::co_spawn(loop, std::move(task), asio::use_future));
  if (!run_until_ready(loop, results)) throw std::runtime_error("the transfer did not end in time");
  return results[0].get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// The stand-in's large body repeats a 64 KiB piece of 'a'..'z'.
bool big_pattern(std::uint64_t offset, const std::string& piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != static_cast<char>('a' + (offset + i) % (64 * 1024) % 26)) return false;
  }
  return true;
}

struct Got {
  unsigned status = 0;
  std::string body;
};

asio::awaitable<Got> fetch_with(std::shared_ptr<HttpClient> client, std::string url) {
  auto transfer = client->get(co_await asio::this_coro::executor, std::move(url));
  Got got;
  got.status = (co_await transfer->async_head()).status;
  for (;;) {
    std::string piece = co_await transfer->async_read_some();
    if (piece.empty()) break;
    got.body += piece;
  }
  co_return got;
}

// What one reader of a large body saw.
struct BigRead {
  std::uint64_t bytes = 0;
  bool pattern_ok = true;
  std::size_t largest_after_hold = 0;  // the largest piece once the reader had stopped for a while
};

// Reads a large body; after its first piece it waits until `all` readers
// have theirs, and then holds still a little, so that every transfer is in
// the middle of its body at once and the remote side fills the client's
// buffer while nobody reads.
asio::awaitable<BigRead> read_in_step(std::shared_ptr<HttpClient> client, std::string url,
                                      std::shared_ptr<int> started, int all) {
  auto transfer = client->get(co_await asio::this_coro::executor, std::move(url));
  BigRead read;
  EXPECT_EQ((co_await transfer->async_head()).status, 200u);
  std::string piece = co_await transfer->async_read_some();
  read.pattern_ok = big_pattern(0, piece);
  read.bytes = piece.size();
  ++*started;
  while (*started < all) co_await sleep_for(5ms);
  co_await sleep_for(200ms);
  for (;;) {
    piece = co_await transfer->async_read_some();
    if (piece.empty()) break;
    read.pattern_ok = read.pattern_ok && big_pattern(read.bytes, piece);
    read.largest_after_hold = std::max(read.largest_after_hold, piece.size());
    read.bytes += piece.size();
  }
  co_return read;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new SpotService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static std::string url(const std::string& target) { return "https://" + service_->host() + target; }
  // Waits until the stand-in sends no large body any more.
  static bool remote_sends_nothing() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fetch_direct(service_->port(), "/stats").body.find(R"("big_active":0)") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  CertFileScope trust_{TestCertificates::get().ca_file.string()};
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  static SpotService* service_;
};
SpotService* HttpClientTest::service_ = nullptr;

// Large bodies with and without a length and a small answer, all on one
// loop and all in the middle of their bodies at once: each arrives whole
// and in order, and none is held beyond the client's limit while its reader
// stops.
TEST_F(HttpClientTest, TransfersOnOneLoopInterleave) {
  asio::io_context loop;
  const std::vector<std::pair<std::string, std::uint64_t>> bodies = {
      {"/big?bytes=3145728", 3145728},          {"/big?bytes=3145729", 3145729},
      {"/big?bytes=2097152", 2097152},          {"/big?bytes=2097152&length=1", 2097152},
      {"/big?bytes=1048577&length=1", 1048577},
  };
  auto started = std::make_shared<int>(0);
  std::vector<std::future<BigRead>> reads;
  for (const auto& [target, size] : bodies) {
    reads.push_back(
        asio::co_spawn(loop, read_in_step(client_, url(target), started, static_cast<int>(bodies.size())),
                       asio::use_future));
  }
  std::vector<std::future<Got>> small;
  small.push_back(asio::co_spawn(loop, fetch_with(client_, url("/status/201")), asio::use_future));
  ASSERT_TRUE(run_until_ready(loop, reads));
  ASSERT_TRUE(run_until_ready(loop, small));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].first);
    BigRead read = reads[i].get();
    EXPECT_EQ(read.bytes, bodies[i].second);
    EXPECT_TRUE(read.pattern_ok);
    EXPECT_LE(read.largest_after_hold, HttpClient::buffer_limit + 64 * 1024);
  }
  Got got = small[0].get();
  EXPECT_EQ(got.status, 201u);
  EXPECT_EQ(got.body, "status 201");
}

// After a burst of transfers on one loop, a bounded number of its
// connections stay pooled, and none once the loop has been idle for a while.
TEST_F(HttpClientTest, IdleConnectionsAreBoundedAndEnd) {
  asio::io_context loop;
  const int burst = 48;
  auto started = std::make_shared<int>(0);
  std::vector<std::future<BigRead>> reads;
  for (int i = 0; i < burst; ++i) {
    // All in the middle of their bodies at once: one connection each.
    reads.push_back(asio::co_spawn(loop, read_in_step(client_, url("/big?bytes=65536"), started, burst),
                                   asio::use_future));
  }
  ASSERT_TRUE(run_until_ready(loop, reads));
  for (auto& read : reads) EXPECT_EQ(read.get().bytes, 65536u);
  std::size_t pooled = connections_to(service_->port());
  EXPECT_GT(pooled, 0u) << "no connection kept for reuse";
  EXPECT_LE(pooled, 32u);
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (connections_to(service_->port()) > 0 && std::chrono::steady_clock::now() < deadline) {
    loop.restart();
    loop.run_for(200ms);
  }
  EXPECT_EQ(connections_to(service_->port()), 0u) << "idle connections kept for good";
  // And the loop's next transfer makes connections anew.
  Got got = run_one(loop, fetch_with(client_, url("/status/200")));
  EXPECT_EQ(got.status, 200u);
}

enum class DropAt { BeforeTheHead, AfterTheHead, WhilePaused, LoopEnds };

// Reads up to `at`, then lets the transfer go; with LoopEnds it is still
// waiting for a piece when its loop is destroyed.
asio::awaitable<void> drop_at(std::shared_ptr<HttpClient> client, std::string url, DropAt at,
                              std::shared_ptr<bool> reading) {
  auto transfer = client->get(co_await asio::this_coro::executor, std::move(url));
  if (at == DropAt::BeforeTheHead) co_return;
  EXPECT_EQ((co_await transfer->async_head()).status, 200u);
  if (at == DropAt::AfterTheHead) co_return;
  std::string piece = co_await transfer->async_read_some();
  EXPECT_FALSE(piece.empty());
  co_await sleep_for(200ms);  // the remote side fills the buffer; the transfer pauses
  if (at == DropAt::WhilePaused) co_return;
  *reading = true;
  for (;;) {
    // Slower than the remote side: the transfer stays paused most of the time.
    piece = co_await transfer->async_read_some();
    co_await sleep_for(10ms);
  }
}

// A transfer dropped at any stage ends on the remote side too, and the loop
// goes on serving transfers; one whose loop ends is released with the loop
// (AddressSanitizer's leak check sees what is not).
TEST_F(HttpClientTest, DroppedTransfersEnd) {
  const std::string endless = url("/big?bytes=68719476736");
  for (DropAt at : {DropAt::BeforeTheHead, DropAt::AfterTheHead, DropAt::WhilePaused, DropAt::LoopEnds}) {
    SCOPED_TRACE(static_cast<int>(at));
    auto reading = std::make_shared<bool>(false);
    {
      asio::io_context loop;
      if (at == DropAt::LoopEnds) {
        asio::co_spawn(loop, drop_at(client_, endless, at, reading), asio::detached);
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!*reading && std::chrono::steady_clock::now() < deadline) loop.run_one_for(100ms);
        ASSERT_TRUE(*reading);
      } else {
        run_one(loop, drop_at(client_, endless, at, reading));
        Got after = run_one(loop, fetch_with(client_, url("/status/200")));
        EXPECT_EQ(after.status, 200u);
        EXPECT_EQ(after.body, "status 200");
        // Dropping ended it, not the end of the loop.
        EXPECT_TRUE(remote_sends_nothing());
      }
    }  // the loop, its engine and its pooled connections end here
    EXPECT_TRUE(remote_sends_nothing());
  }
}

// Two loops on their own threads use one client at once, each with several
// transfers of its own in flight.
TEST_F(HttpClientTest, TwoLoopsAtOnce) {
  auto run_loop = [this](std::vector<std::string>* failures) {
    asio::io_context loop;
    std::vector<std::future<Got>> results;
    for (int round = 0; round < 5; ++round) {
      results.clear();
      results.push_back(asio::co_spawn(loop, fetch_with(client_, url("/status/200")), asio::use_future));
      results.push_back(
          asio::co_spawn(loop, fetch_with(client_, url("/big?bytes=600000")), asio::use_future));
      results.push_back(asio::co_spawn(loop, fetch_with(client_, url("/redirect/2")), asio::use_future));
      if (!run_until_ready(loop, results)) {
        failures->push_back("round " + std::to_string(round) + " did not end");
        return;
      }
      Got status = results[0].get();
      Got big = results[1].get();
      Got redirected = results[2].get();
      if (status.status != 200 || status.body != "status 200") failures->push_back("status: " + status.body);
      if (big.body.size() != 600000 || !big_pattern(0, big.body)) failures->push_back("big body");
      if (redirected.body != "redirected") failures->push_back("redirect: " + redirected.body);
    }
  };
  std::vector<std::string> first;
  std::vector<std::string> second;
  std::thread one(run_loop, &first);
  std::thread two(run_loop, &second);
  one.join();
  two.join();
  EXPECT_EQ(first, std::vector<std::string>{});
  EXPECT_EQ(second, std::vector<std::string>{});
}

std::string read_head(ScriptedRemote::TlsStream& stream) {
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos) {
    asio::read(stream, asio::buffer(&c, 1));
    head += c;
  }
  return head;
}

// Requests one after another on a loop go over one pooled connection (the
// remote accepts only one); a second loop opens a connection of its own and
// resumes the TLS session the first negotiated.
TEST(HttpClientReuse, ConnectionsOnALoopSessionsAcrossLoops) {
  CertFileScope trust(TestCertificates::get().ca_file.string());
  auto client = std::make_shared<HttpClient>();
  ScriptedRemote remote;
  const std::vector<std::string> answers = {"one", "two", "three"};
  remote.serve([&answers](ScriptedRemote::TlsStream& stream, const std::string&) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (i > 0) read_head(stream);
      ScriptedRemote::write(stream, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(answers[i].size()) + "\r\n\r\n" + answers[i]);
    }
    // Held open until the client goes, as an idle keep-alive connection is.
    char c = 0;
    boost::system::error_code ec;
    asio::read(stream, asio::buffer(&c, 1), ec);
  });
  const std::string url = "https://" + remote.host() + "/page";
  {
    asio::io_context first;
    for (const std::string& answer : answers) {
      Got got = run_one(first, fetch_with(client, url));
      EXPECT_EQ(got.body, answer);
    }
  }  // the first loop's pooled connection closes with it, which ends the script

  std::atomic<int> resumed{-1};
  asio::io_context second;
  remote.serve([&resumed](ScriptedRemote::TlsStream& stream, const std::string&) {
    resumed = SSL_session_reused(stream.native_handle());
    ScriptedRemote::write(stream, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfour");
    ScriptedRemote::end_clean(stream);
  });
  Got got = run_one(second, fetch_with(client, url));
  EXPECT_EQ(got.body, "four");
  remote.wait();
  EXPECT_EQ(resumed.load(), 1) << "the second loop's connection did not resume the first loop's TLS session";
}

// A pooled connection the remote side resets while it waits for reuse is
// replaced by the next transfer on the loop, round after round; the new
// socket often takes the old one's descriptor number.
TEST(HttpClientReuse, APooledConnectionResetByTheRemoteIsReplaced) {
  CertFileScope trust(TestCertificates::get().ca_file.string());
  auto client = std::make_shared<HttpClient>();
  ScriptedRemote remote;
  asio::io_context loop;
  const std::string url = "https://" + remote.host() + "/page";
  for (int round = 0; round < 4; ++round) {
    std::promise<void> read;
    remote.serve([&read, round](ScriptedRemote::TlsStream& stream, const std::string&) {
      std::string body = "round " + std::to_string(round);
      ScriptedRemote::write(
          stream, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      read.get_future().wait();  // the client has the answer and pools the connection
      ScriptedRemote::end_reset(stream);
    });
    Got got = run_one(loop, fetch_with(client, url));
    read.set_value();
    remote.wait();
    EXPECT_EQ(got.body, "round " + std::to_string(round));
  }
}

// A proxy named by the environment carries the requests.
TEST(HttpClientProxy, TheEnvironmentsProxyIsUsed) {
  asio::io_context proxy_context;
  asio::ip::tcp::acceptor acceptor(proxy_context, {asio::ip::make_address("127.0.0.1"), 0});
  std::string request_line;
  std::thread proxy([&acceptor, &request_line] {
    try {
      asio::ip::tcp::socket socket = acceptor.accept();
      std::string head;
      char c = 0;
      while (head.find("\r\n\r\n") == std::string::npos) {
        asio::read(socket, asio::buffer(&c, 1));
        head += c;
      }
      request_line = head.substr(0, head.find("\r\n"));
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
      asio::write(socket, asio::buffer(answer));
    } catch (const std::exception&) {
      // The test failed before a request came; it says so below.
    }
  });
  EnvironmentScope via("http_proxy", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  auto client = std::make_shared<HttpClient>();
  asio::io_context loop;
  Got got;
  try {
    got = run_one(loop, fetch_with(client, "http://spots.invalid/page?x=1"));
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
    // Lets the stand-in's accept return, so that its thread ends.
    asio::ip::tcp::socket nudge(loop);
    boost::system::error_code ignored;
    nudge.connect(acceptor.local_endpoint(), ignored);
  }
  proxy.join();
  EXPECT_EQ(request_line, "GET http://spots.invalid/page?x=1 HTTP/1.1");
  EXPECT_EQ(got.body, "via proxy");
}

}  // namespace
}  // namespace tunelink::testing
