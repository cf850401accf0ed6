#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/ws_client.h"
#include "server/messages.h"
#include "server/radio.h"
#include "server/wsjtx.h"
#include "server_harness.h"

namespace tunelink {
namespace {

namespace asio = boost::asio;
using log::Level;
using testing::LogCapture;
using testing::TestServer;
using testing::WsClient;
using testing::WsFrame;
using namespace std::chrono_literals;

std::string status_json(std::uint32_t freq, std::uint8_t rig = 1) {
  return rig_status_json(RigStatus{freq, "connected", "SSB", rig});
}

// Reads a new page's greeting and its first status.
void greeted(WsClient& page) {
  EXPECT_EQ(page.next_text(), greeting_message_json());
  EXPECT_EQ(page.next_text().substr(0, 8), R"({"freq":)");
}

bool connection_failed_with(const LogCapture& capture, std::string_view part) {
  return capture.wait_for([&](const std::vector<testing::CapturedEvent>& events) {
    for (const auto& event : events) {
      if (event.level == Level::Error && event.target == log::target::server &&
          event.message.find(part) != std::string::npos)
        return true;
    }
    return false;
  });
}

TEST(RadioConnection, GreetsThenSendsOneStatusAndOnlyChangesAfterwards) {
  TestServer server;
  WsClient page(server.port());
  EXPECT_EQ(page.next_text(), R"({"status":"connected","version":"tunelink-v1.2.0"})");
  EXPECT_EQ(page.next_text(), status_json(0));
  EXPECT_TRUE(page.silent_for(1200ms));

  server.rig().set_freq(Vfo::A, 14076000);
  auto changed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(page.next_text(1s), status_json(14076000));
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 750ms);

  // A change of the current rig alone is a change too.
  server.rig().set_rig(2);
  EXPECT_EQ(page.next_text(1s), status_json(0, 2));
  EXPECT_TRUE(page.silent_for(700ms));
}

TEST(RadioConnection, RepliesAtOnceAfterEveryTextFrame) {
  TestServer server;
  LogCapture capture;
  WsClient page(server.port());
  greeted(page);

  page.send_text(R"(["SetRig",2])");
  // The reply already shows rig 2; the poll, whose last status was rig 1,
  // sends it once more.
  EXPECT_EQ(page.next_text(), status_json(0, 2));
  EXPECT_TRUE(capture.contains(Level::Debug, "Setting rig to 2"));
  EXPECT_EQ(page.next_text(1s), status_json(0, 2));
  EXPECT_TRUE(page.silent_for(700ms));

  // An unchanged status is replied too, and a text that is no message.
  page.send_text("hello");
  EXPECT_EQ(page.next_text(), status_json(0, 2));
  EXPECT_TRUE(capture.contains(Level::Error, "Failed to parse message: hello"));
  page.send_text(R"({"type":"SetRig","rig":2} x)");
  EXPECT_EQ(page.next_text(), status_json(0, 2));
  EXPECT_TRUE(capture.contains(Level::Error, R"(Failed to parse message: {"type":"SetRig","rig":2} x)"));
}

struct ModeCase {
  const char* mode;
  const char* freq;  // as the page writes it
  const char* rig_mode;
  std::uint32_t hz;
};

TEST(RadioConnection, SetModeAndFreqChoosesTheSidebandAndConvertsToHertz) {
  const ModeCase cases[] = {
      {"SSB", "7074", "LSB", 7074000},
      {"SSB", "14074", "USB", 14074000},
      {"SSB", "7000", "LSB", 7000000},
      {"SSB", "7300", "LSB", 7300000},
      {"SSB", "1800", "LSB", 1800000},
      {"SSB", "2000", "LSB", 2000000},
      {"SSB", "3500", "LSB", 3500000},
      {"SSB", "4000", "LSB", 4000000},
      {"SSB", "7300.5", "USB", 7300500},
      {"SSB", "1799.9", "USB", 1799900},
      {"SSB", "-5", "USB", 0},
      {"SSB", "5000000", "USB", 4294967295u},
      {"SSB", "4294967.5", "USB", 4294967295u},
      {"FT8", "14074", "Data", 14074000},
      {"FT4", "7047.5", "Data", 7047500},
      {"DIGI", "3580", "Data", 3580000},
      {"CW", "7030", "CW", 7030000},
      {"SSB", "0.0015", "USB", 1},
  };
  TestServer server;
  for (const ModeCase& row : cases) {
    SCOPED_TRACE(std::string(row.mode) + " " + row.freq);
    LogCapture capture;
    WsClient page(server.port());
    greeted(page);
    page.send_text(fmt::format(R"({{"type":"SetModeAndFreq","mode":"{}","freq":{}}})", row.mode, row.freq));
    EXPECT_EQ(page.next_text(), status_json(row.hz));
    EXPECT_TRUE(capture.contains(Level::Debug, fmt::format("Setting mode to {}", row.rig_mode)));
    EXPECT_TRUE(capture.contains(Level::Debug, fmt::format("Setting freq to Freq({})", row.hz)));
  }
}

TEST(RadioConnection, SingleSidebandRuleAndHertzInSinglePrecision) {
  EXPECT_TRUE(is_upper_sideband(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(is_upper_sideband(7300.0f));
  EXPECT_TRUE(is_upper_sideband(std::nextafter(7300.0f, 8000.0f)));
  EXPECT_EQ(khz_to_hz(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(khz_to_hz(-0.0f), 0u);
  EXPECT_EQ(khz_to_hz(std::numeric_limits<float>::infinity()), 4294967295u);
  // The largest float below 2^32 converts exactly.
  EXPECT_EQ(khz_to_hz(4294967.040f), 4294967040u);
}

TEST(RadioConnection, UnknownModesEndTheConnectionOrAreLogged) {
  TestServer server;
  LogCapture capture;

  // An unknown highlight mode is logged and answered; nothing else happens.
  WsClient spotter(server.port());
  greeted(spotter);
  spotter.send_text(
      R"({"type":"HighlightSpot","dx_callsign":"K1ABC","de_callsign":"DL1XYZ","freq":14074000,"mode":"JT65","udp_port":9})");
  EXPECT_EQ(spotter.next_text(), status_json(0));
  EXPECT_TRUE(capture.contains(Level::Error, "Unknown mode: JT65"));

  // An unknown rig mode ends that connection, and sets nothing.
  WsClient page(server.port());
  greeted(page);
  page.send_text(R"({"type":"SetModeAndFreq","mode":"ssb","freq":14074})");
  EXPECT_EQ(page.next().kind, WsFrame::Kind::Error);
  EXPECT_TRUE(connection_failed_with(capture, "Unknown mode: ssb, is upper: true"));
  EXPECT_FALSE(capture.contains_part("Setting mode to"));
  EXPECT_EQ(server.rig().get_state().freq, 0u);

  // The other connection goes on.
  server.rig().set_freq(Vfo::A, 7074000);
  EXPECT_EQ(spotter.next_text(1s), status_json(7074000));
}

TEST(RadioConnection, HighlightSpotSendsTheDatagramFromAFreshSocket) {
  TestServer server;
  asio::io_context io;
  asio::ip::udp::socket wsjtx(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t udp_port = wsjtx.local_endpoint().port();

  WsClient page(server.port());
  greeted(page);
  std::vector<asio::ip::udp::endpoint> senders;
  for (int i = 0; i < 2; ++i) {
    page.send_text(fmt::format(
        R"({{"type":"HighlightSpot","dx_callsign":"K1ABC","de_callsign":"DL1XYZ","freq":14074000,"mode":"DIGI","udp_port":{}}})",
        udp_port));
    EXPECT_EQ(page.next_text(), status_json(0));
    std::vector<std::uint8_t> received(2048);
    asio::ip::udp::endpoint from;
    std::size_t size = wsjtx.receive_from(asio::buffer(received), from);
    received.resize(size);
    EXPECT_EQ(received, build_wsjtx_status("K1ABC", "DL1XYZ", 14074000, SpotMode::DIGI));
    EXPECT_EQ(from.address().to_string(), "127.0.0.1");
    senders.push_back(from);
  }
  // Every highlight has a socket of its own.
  EXPECT_NE(senders[0].port(), senders[1].port());
  // The frequency does not tune the rig.
  EXPECT_EQ(server.rig().get_state().freq, 0u);
}

TEST(RadioConnection, BinaryAndControlFramesAreLoggedAndIgnored) {
  TestServer server;
  LogCapture capture;
  WsClient page(server.port());
  greeted(page);
  page.send_binary(
      std::string("\x01"
                  "A",
                  2));
  page.ping("");
  page.pong("q\"\\\n\x7f");
  EXPECT_TRUE(page.silent_for(700ms));
  EXPECT_TRUE(capture.contains(Level::Warn, R"(Ignoring binary data: b"\x01A")"));
  EXPECT_TRUE(capture.contains(Level::Warn, R"(Ignoring message: Ping(b""))"));
  EXPECT_TRUE(capture.contains(Level::Warn, R"(Ignoring message: Pong(b"q\"\\\n\x7f"))"));
  EXPECT_EQ(debug_bytes(std::string("\r\t\0 ~\x80", 6)), R"(b"\r\t\0 ~\x80")");
}

TEST(RadioConnection, OpenBrowserAndQuitReachEveryConnection) {
  TestServer server;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(std::make_unique<WsClient>(server.port()));
    greeted(*pages.back());
  }

  server.sender().send(AppEvent::OpenBrowser);
  for (auto& page : pages) EXPECT_EQ(page->next_text(), R"({"focus":true})");

  server.sender().send(AppEvent::Quit);
  for (auto& page : pages) {
    EXPECT_EQ(page->next_text(), R"({"close":true})");
    // The socket closes after the message; no close frame of ours.
    WsFrame end = page->next();
    EXPECT_EQ(end.kind, WsFrame::Kind::Error);
  }
  EXPECT_TRUE(server.wait_stopped());
}

TEST(RadioConnection, ServingEndsOnlyOnceEveryPageHasItsCloseMessage) {
  // Once serve_until_quit has ended the program drops what still runs: by
  // then every page must have its CloseMessage on the wire.
  TestServer server;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 6; ++i) {
    pages.push_back(std::make_unique<WsClient>(server.port()));
    greeted(*pages.back());
  }
  server.sender().send(AppEvent::Quit);
  ASSERT_TRUE(server.wait_stopped());
  server.stop_runtime();
  for (auto& page : pages) {
    EXPECT_EQ(page->next_text(), R"({"close":true})");
    EXPECT_EQ(page->next().kind, WsFrame::Kind::Error);
  }
}

TEST(RadioConnection, TheEndOfThePagesStreamIsNoFailure) {
  TestServer server;
  LogCapture capture;

  // A close frame ends the connection, also when the page closes its socket
  // at once, under the server's answer to it.
  WsClient page(server.port());
  greeted(page);
  page.close();
  EXPECT_EQ(page.next().kind, WsFrame::Kind::Error);  // closed
  for (int i = 0; i < 10; ++i) {
    WsClient abrupt(server.port());
    greeted(abrupt);
    // A masked close frame, code 1000, zero mask key; then the socket goes.
    const unsigned char close_frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
    asio::write(abrupt.socket(), asio::buffer(close_frame));
    abrupt.drop();
  }

  // A page that ends its stream without a close frame may still read: the
  // connection goes on, sends what changes, and ends at Quit.
  WsClient half_closed(server.port());
  greeted(half_closed);
  half_closed.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  WsClient vanished(server.port());
  greeted(vanished);
  vanished.drop();
  std::this_thread::sleep_for(200ms);
  for (const auto& event : capture.events()) EXPECT_GT(event.level, Level::Warn) << event.line;
  // (The status sent to the vanished page is answered with a reset, which
  // ends that connection with an error from here on.)
  server.rig().set_freq(Vfo::A, 14074000);
  EXPECT_EQ(half_closed.next_text(1s), status_json(14074000));
  server.sender().send(AppEvent::Quit);
  EXPECT_EQ(half_closed.next_text(), R"({"close":true})");
  EXPECT_EQ(half_closed.next().kind, WsFrame::Kind::Error);
  ASSERT_TRUE(server.wait_stopped());
}

TEST(RadioConnection, ACloseFrameWithStatusesUnreadEndsQuietly) {
  // Pages that close while a status is on its way, and while the poll keeps
  // sending changes, end without an error.
  TestServer server;
  LogCapture capture;
  std::atomic<bool> stop{false};
  std::thread tuner([&] {
    for (std::uint32_t hz = 1; !stop; ++hz) {
      server.rig().set_freq(Vfo::A, hz);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    WsClient page(server.port());
    EXPECT_EQ(page.next_text(), greeting_message_json());
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 25));
    page.close();
  }
  stop = true;
  tuner.join();
  // The server has seen every close before it answers a new page.
  WsClient last(server.port());
  greeted(last);
  for (const auto& event : capture.events()) EXPECT_NE(event.level, Level::Error) << event.line;
}

// A rig whose polls can be made to fail or to wait.
class TestRig final : public Rig {
 public:
  void init_rig() override {}
  std::string_view rig_name() const override { return "test"; }
  void set_mode(Mode) override {}
  void set_rig(std::uint8_t rig) override {
    if (rig != 1 && rig != 2) refuse_rig_number(rig);
  }
  void set_freq(Vfo, std::uint32_t hz) override { freq_ = hz; }
  RigStatus get_state() override {
    {
      std::unique_lock lock(mutex_);
      ++polls_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    }
    if (fail_) throw RigError("the rig stopped answering");
    return RigStatus{freq_, "connected", "SSB", 1};
  }
  bool is_initialized() const override { return true; }

  std::atomic<bool> fail_{false};
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  // Waits until a poll is held.
  void wait_polled(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return polls_ >= count; });
  }
  int polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  std::uint32_t freq_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int polls_ = 0;
};

// A rig that notes the thread of every call made to it.
class ThreadNotingRig final : public Rig {
 public:
  void init_rig() override {}
  std::string_view rig_name() const override { return "noting"; }
  void set_mode(Mode) override { note(); }
  void set_rig(std::uint8_t) override { note(); }
  void set_freq(Vfo, std::uint32_t) override { note(); }
  RigStatus get_state() override {
    note();
    return RigStatus{14020000, "connected", "CW", 1};
  }
  bool is_initialized() const override { return true; }

  // The threads of the first `count` calls, once there are that many.
  std::vector<std::thread::id> calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return threads_.size() >= count; });
    return {threads_.begin(), threads_.begin() + static_cast<long>(std::min(count, threads_.size()))};
  }

 private:
  void note() {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread::id> threads_;
};

// The rig is called on a thread of its own, never on a loop, and a page's
// operations reach it in the page's order: the reply after a command shows
// what the command set.
TEST(RadioConnection, RigOperationsRunOnTheRigsOwnThread) {
  auto owned = std::make_unique<ThreadNotingRig>();
  ThreadNotingRig& rig = *owned;
  TestServer server(std::move(owned));
  WsClient page(server.port());
  greeted(page);
  WsClient other(server.port());
  greeted(other);
  page.send_text(R"({"type":"SetModeAndFreq","mode":"CW","freq":14020})");
  EXPECT_EQ(page.next_text(), rig_status_json(RigStatus{14020000, "connected", "CW", 1}));
  // Two first polls, set_mode, set_freq, the reply, then two more polls.
  std::vector<std::thread::id> threads = rig.calls(7);
  ASSERT_EQ(threads.size(), 7u);
  std::thread::id first = threads.front();
  EXPECT_NE(first, server.loops().thread_id(0));
  EXPECT_NE(first, server.loops().thread_id(1));
  EXPECT_NE(first, std::this_thread::get_id());
  for (std::thread::id thread : threads) EXPECT_EQ(thread, first);
}

// A rig call that does not return stalls neither the loop nor the quit: on
// one loop, the page whose poll hangs still gets its events, other requests
// and new pages are served, and Quit ends every page with its CloseMessage.
// The late results are dropped once the rig answers again.
TEST(RadioConnection, ARigThatHangsHoldsUpNeitherTheLoopNorTheQuit) {
  auto owned = std::make_unique<TestRig>();
  TestRig& rig = *owned;
  TestServer server(std::move(owned), 1);
  LogCapture capture;
  rig.hold(true);
  WsClient page(server.port());
  EXPECT_EQ(page.next_text(), greeting_message_json());
  rig.wait_polled(1);

  EXPECT_EQ(testing::http_request(server.port(), Verb::post, "/open").result(), Status::ok);
  EXPECT_EQ(page.next_text(), R"({"focus":true})");
  EXPECT_EQ(testing::http_request(server.port(), Verb::get, "/radio").result(), Status::bad_request);
  WsClient later(server.port());
  EXPECT_EQ(later.next_text(), greeting_message_json());
  later.send_text(R"(["SetRig",2])");

  auto quit_at = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::http_request(server.port(), Verb::post, "/exit").result(), Status::ok);
  for (WsClient* each : {&page, &later}) {
    EXPECT_EQ(each->next_text(), R"({"close":true})");
    EXPECT_EQ(each->next().kind, WsFrame::Kind::Error);
  }
  // The pages do not hold the exit: serving ends without the second's wait
  // for pages that cannot be told.
  ASSERT_TRUE(server.wait_stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 1s);
  rig.hold(false);
  // The rig's thread runs what was queued behind the hung poll (how much
  // depends on how far the second page got before the quit), and the
  // results go nowhere: a job posted last runs after all of them.
  std::promise<void> drained;
  server.rig().post([&drained](SharedRig&) { drained.set_value(); });
  drained.get_future().wait();
  for (const auto& event : capture.events()) EXPECT_GT(event.level, Level::Warn) << event.line;
}

// A page whose upgrade request came in while the server was quitting (its
// receiver subscribed after the Quit) is told like the others, and does not
// hold the exit.
TEST(RadioConnection, APageUpgradedDuringTheQuitGetsItsCloseMessage) {
  TestServer server;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  std::string request =
      "GET /radio HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The request is in progress when the Quit goes out, so the server still
  // answers it.
  asio::write(socket, asio::buffer(request));
  std::this_thread::sleep_for(100ms);
  server.sender().send(AppEvent::Quit);
  // The listener closes once the shutdown has begun.
  for (int i = 0; i < 100; ++i) {
    asio::ip::tcp::socket probe(io);
    boost::system::error_code refused;
    probe.connect({asio::ip::make_address("127.0.0.1"), server.port()}, refused);
    if (refused) break;
    std::this_thread::sleep_for(20ms);
  }
  auto upgraded_at = std::chrono::steady_clock::now();
  asio::write(socket, asio::buffer(std::string("\r\n")));
  std::string received;
  boost::system::error_code ec;
  while (!ec) {
    char chunk[4096];
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    received.append(chunk, n);
  }
  EXPECT_NE(received.find("HTTP/1.1 101"), std::string::npos) << received;
  std::size_t greeting = received.find(greeting_message_json());
  std::size_t close = received.find(R"({"close":true})");
  ASSERT_NE(greeting, std::string::npos) << received;
  ASSERT_NE(close, std::string::npos) << received;
  EXPECT_LT(greeting, close);
  ASSERT_TRUE(server.wait_stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - upgraded_at, 1s);
}

TEST(RadioConnection, RigFailuresEndOnlyTheirConnection) {
  auto owned = std::make_unique<TestRig>();
  TestRig& rig = *owned;
  TestServer server(std::move(owned));
  LogCapture capture;

  WsClient page(server.port());
  greeted(page);
  page.send_text(R"(["SetRig",3])");
  EXPECT_EQ(page.next().kind, WsFrame::Kind::Error);
  EXPECT_TRUE(connection_failed_with(capture, "Invalid rig: 3"));

  rig.fail_ = true;
  WsClient failing(server.port());
  EXPECT_EQ(failing.next_text(), greeting_message_json());
  EXPECT_EQ(failing.next().kind, WsFrame::Kind::Error);
  EXPECT_TRUE(connection_failed_with(capture, "the rig stopped answering"));

  // The lock is free and the server goes on.
  rig.fail_ = false;
  WsClient later(server.port());
  greeted(later);
  server.rig().set_freq(Vfo::A, 3573000);
  EXPECT_EQ(later.next_text(1s), status_json(3573000));
}

// A page that falls behind a burst of events goes on with the ones still
// kept; one whose loss was a Quit ends as on Quit.
TEST(RadioConnection, AReceiverThatLagsGoesOnUnlessItLostAQuit) {
  for (bool quit_lost : {false, true}) {
    SCOPED_TRACE(quit_lost ? "a Quit lost" : "only OpenBrowser lost");
    TestServer server;
    LogCapture capture;
    WsClient page(server.port());
    greeted(page);

    // Hold both loops while 20 events go out.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    for (unsigned i = 0; i < 2; ++i) {
      asio::post(server.loops().loop(i), [released, &holding] {
        ++holding;
        released.wait();
      });
    }
    while (holding < 2) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 20; ++i) {
      server.sender().send(quit_lost && i == 0 ? AppEvent::Quit : AppEvent::OpenBrowser);
    }
    release.set_value();
    if (quit_lost) {
      EXPECT_EQ(page.next_text(), R"({"close":true})");
      EXPECT_EQ(page.next().kind, WsFrame::Kind::Error);
    } else {
      for (int i = 0; i < 16; ++i) EXPECT_EQ(page.next_text(), R"({"focus":true})");
      // And it still answers.
      page.send_text(R"({"type":"SetRig","rig":2})");
      EXPECT_EQ(page.next_text(), status_json(0, 2));
    }
    EXPECT_FALSE(capture.contains_part("lagged"));
  }
}

TEST(RadioConnection, BadInputEndsOnlyItsConnection) {
  TestServer server;
  LogCapture capture;
  WsClient witness(server.port());
  greeted(witness);

  // An unmasked client frame breaks the protocol.
  WsClient rude(server.port());
  greeted(rude);
  const unsigned char unmasked[] = {0x81, 0x02, 'h', 'i'};
  asio::write(rude.socket(), asio::buffer(unmasked));
  EXPECT_EQ(rude.next().kind, WsFrame::Kind::Error);
  EXPECT_TRUE(connection_failed_with(capture, "Radio connection failed"));

  // A frame beyond the message limit.
  WsClient huge(server.port());
  greeted(huge);
  try {
    huge.send_text(std::string(17 * 1024 * 1024, 'x'));
  } catch (const std::exception&) {
    // The server may close while the frame is still going out.
  }
  EXPECT_EQ(huge.next(10s).kind, WsFrame::Kind::Error);

  // Non-upgrade requests to "/radio" are refused by the framework.
  EXPECT_EQ(testing::http_request(server.port(), Verb::get, "/radio").result(), Status::bad_request);
  EXPECT_EQ(testing::http_request(server.port(), Verb::post, "/radio").result(), Status::method_not_allowed);

  server.rig().set_freq(Vfo::A, 10136000);
  EXPECT_EQ(witness.next_text(1s), status_json(10136000));
}

// A page that sends but never reads: its connection stalls in a send, and
// neither the others nor the shutdown wait for it.
TEST(RadioConnection, APageThatNeverReadsHoldsUpNobody) {
  TestServer server;
  WsClient witness(server.port());
  greeted(witness);

  WsClient stalled(server.port());
  auto& socket = stalled.socket();
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  // ["SetRig",1] in masked frames with a zero mask key: every frame asks
  // for a reply that is never read.
  const std::string payload = R"(["SetRig",1])";
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  frame += payload;
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += frame;
  socket.non_blocking(true);
  boost::system::error_code ec;
  std::size_t written = 0;
  while (!ec) {
    written += socket.write_some(asio::buffer(burst), ec);
  }
  ASSERT_EQ(ec, asio::error::would_block);
  ASSERT_GT(written, 0u);

  server.rig().set_freq(Vfo::A, 18100000);
  EXPECT_EQ(witness.next_text(1s), status_json(18100000));
  server.sender().send(AppEvent::Quit);
  EXPECT_EQ(witness.next_text(), R"({"close":true})");
  EXPECT_TRUE(server.wait_stopped());
}

}  // namespace
}  // namespace tunelink
