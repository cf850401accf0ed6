/*
 * Runs server_main end to end against a fake URL launcher and checks what it leaves behind: the
 * lines logged to the main target, the URLs it asks to open, the events on the channel, the errors
 * it ends with, and whether the listener still answers. ServerThread runs it on one io_context
 * thread, while ServerOnLoops spreads it over test loops. HTTP and WebSocket clients then drive it
 * from the test thread. The BrowserOpener tests call open_browser and browser_opener_task directly
 * with a LaunchThread, so the event handling can be checked without a server.
 */
#include "server/server_main.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/dummy.h"
#include "fixtures/log_capture.h"
#include "fixtures/loops.h"
#include "fixtures/ws_client.h"
#include "server/browser_opener.h"
#include "server/http.h"
#include "server/messages.h"

namespace tunelink {
namespace {

namespace asio = boost::asio;
using log::Level;
using testing::LogCapture;
using namespace std::chrono_literals;

// Records every URL; fails while `failing` is set. Each launch takes
// `delay`, as a desktop's does, and the launches from number `block_from`
// on wait until `release` (0: none waits).
class FakeLauncher final : public UrlLauncher {
 public:
  // The URL is recorded and waiters are woken while the lock is held. A launch may then block
  // until release(), and only after that does it sleep and throw, both outside the lock.
  void launch(const std::string& url) override {
    std::unique_lock lock(mutex_);
    // Whether this launch fails is settled before anyone can see it began.
    bool fail = failing;
    // The URL is recorded before any blocking, so wait_for(n) also counts a launch that is hung.
    urls_.push_back(url);
    changed_.notify_all();
    // block_from counts launches from 1. With block_from 2, the first launch passes, and the
    // second and every later one wait until release().
    if (block_from != 0 && urls_.size() >= block_from) {
      // The wait gives up the mutex, so urls(), wait_for() and release() still work while a launch
      // is hung.
      changed_.wait(lock, [&] { return released_; });
    }
    // Sleeping outside the lock keeps a slow launch from stalling other threads that read the
    // URLs.
    lock.unlock();
    std::this_thread::sleep_for(delay);
    // The throw comes after the delay, so a failing launch takes as long as a slow successful one.
    if (fail) throw Error("no browser here");
  }

  // release() cannot be undone. released_ stays true, so every later launch past block_from goes
  // straight through.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // This returns a copy taken under the lock, which the caller can index while launches go on.
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

  // It returns true once at least count URLs are recorded, and false if 10 seconds pass first.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return urls_.size() >= count; });
  }

  // failing is atomic because tests flip it while launches run on another thread. delay and
  // block_from are set before the server starts.
  std::atomic<bool> failing{false};
  std::chrono::milliseconds delay{0};
  std::size_t block_from = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> urls_;
  // released_ is read and written only under mutex_.
  bool released_ = false;
};

// The rig reports itself as never initialized and is named "omnirig". This sends server_main down
// its failure path, which opens the error page and sends Quit.
class NeverConnectsRig final : public Rig {
 public:
  void init_rig() override {}
  std::string_view rig_name() const override { return "omnirig"; }
  void set_mode(Mode) override {}
  void set_rig(std::uint8_t) override {}
  void set_freq(Vfo, std::uint32_t) override {}
  RigStatus get_state() override { return {}; }
  bool is_initialized() const override { return false; }
};

// server_main on a thread of its own, as the server thread runs it.
class ServerThread {
 public:
  ServerThread(SharedRig rig, EventSender sender, std::shared_ptr<UrlLauncher> launcher,
               std::uint16_t port = 0) {
    // The coroutine is spawned before the thread starts, so io_.run() has work and returns only
    // once server_main's coroutine has finished.
    done_ = asio::co_spawn(io_,
                           server_main("spots.example", port, true, std::move(rig), std::move(sender), false,
                                       std::move(launcher)),
                           asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // If result() was not called, the destructor waits here for server_main to end on its own.
  ~ServerThread() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the end and rethrows its error.
  void result() {
    // Joining first guarantees the io_context is done. get() then rethrows whatever server_main
    // threw. Call this once, since a second join throws std::system_error.
    thread_.join();
    done_.get();
  }

 private:
  asio::io_context io_;
  std::future<void> done_;
  std::thread thread_;
};

// server_main spread over `workers` event loops, as the program runs it.
class ServerOnLoops {
 public:
  // loops_ is declared before done_, so the loops exist before loop(0) is used to spawn
  // server_main. server_main is also handed all of them to spread its work.
  ServerOnLoops(unsigned workers, EventSender sender, std::shared_ptr<UrlLauncher> launcher)
      : loops_(workers) {
    done_ = asio::co_spawn(loops_.loop(0),
                           server_main("spots.example", 0, true, SharedRig(std::make_unique<DummyRig>()),
                                       std::move(sender), false, std::move(launcher), loops_.loops()),
                           asio::use_future);
  }
  // The loops are stopped even if server_main never ended, so a failed test does not leave threads
  // running.
  ~ServerOnLoops() { loops_.stop(); }
  // This polls without waiting.
  bool ended() { return done_.wait_for(0s) == std::future_status::ready; }
  bool wait_ended() { return done_.wait_for(10s) == std::future_status::ready; }

 private:
  testing::TestLoops loops_;
  std::future<void> done_;
};

std::vector<std::string> main_messages(const LogCapture& capture) {
  // Only the main target's messages are kept, in order, so the exact-sequence checks ignore other
  // targets.
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    if (event.target == log::target::main) out.push_back(event.message);
  }
  return out;
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

TEST(ServerMain, StartsOpensTheBrowserServesAndEndsOnExit) {
  LogCapture capture;
  auto [sender, watcher] = make_event_channel();
  auto launcher = std::make_shared<FakeLauncher>();
  // Port 0 lets the system choose, so the port is read back from the first URL opened.
  ServerThread server(SharedRig(std::make_unique<DummyRig>()), sender, launcher);

  ASSERT_TRUE(launcher->wait_for(1));
  std::uint16_t port = port_of(launcher->urls()[0]);
  EXPECT_EQ(launcher->urls()[0], "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(capture.wait_for_message("Running webapp"));
  EXPECT_EQ(main_messages(capture),
            (std::vector<std::string>{"Initializing dummy radio", "Radio initialized successfully",
                                      "Opening browser at: http://127.0.0.1:" + std::to_string(port),
                                      "Running webapp"}));

  // "/open" reaches the browser opener; "/radio" is served.
  testing::WsClient page(port);
  // The first frame on a new page is the status greeting.
  EXPECT_EQ(page.next_text(), R"({"status":"connected","version":"tunelink-v1.2.0"})");
  EXPECT_EQ(testing::http_request(port, Verb::post, "/open").result(), Status::ok);
  ASSERT_TRUE(launcher->wait_for(2));
  // The launch for "/open" reopens the same URL as the startup launch.
  EXPECT_EQ(launcher->urls()[1], launcher->urls()[0]);

  EXPECT_EQ(testing::http_request(port, Verb::post, "/exit").result(), Status::ok);
  // By the time result() returns, every event server_main sent is in the channel, so try_recv()
  // reads them in send order.
  server.result();
  EXPECT_EQ(watcher.try_recv()->event, AppEvent::OpenBrowser);
  EXPECT_EQ(watcher.try_recv()->event, AppEvent::Quit);
}

TEST(ServerMain, WithoutTheRigOpensTheErrorPageAndSendsQuit) {
  struct Case {
    bool launch_fails;
    bool receiver;
    const char* error;  // nullptr: success
  };
  // Each row expects the error page to open. Either server_main returns, or it throws Error with
  // exactly the given message.
  const Case cases[] = {
      {false, true, nullptr},
      {true, true, "no browser here"},
      {false, false, "Cannot send Quit: the event channel has no receiver"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.error ? row.error : "success");
    LogCapture capture;
    auto [sender, watcher] = make_event_channel();
    // Moving the receiver into a local scoped to the if destroys it at once, which leaves the
    // channel without a receiver.
    if (!row.receiver) EventReceiver gone = std::move(watcher);
    auto launcher = std::make_shared<FakeLauncher>();
    launcher->failing = row.launch_fails;
    ServerThread server(SharedRig(std::make_unique<NeverConnectsRig>()), sender, launcher);
    if (row.error) {
      try {
        server.result();
        ADD_FAILURE() << "server_main succeeded";
      } catch (const Error& error) {
        EXPECT_STREQ(error.what(), row.error);
      }
    } else {
      EXPECT_NO_THROW(server.result());
    }
    // The error page is asked for even in the row where the launch throws.
    EXPECT_EQ(launcher->urls(), std::vector<std::string>{"https://spots.example/omnirig-error"});
    // Only with a live receiver can the Quit be read back.
    if (row.receiver) {
      EXPECT_EQ(watcher.try_recv()->event, AppEvent::Quit);
    }
    EXPECT_EQ(
        main_messages(capture),
        (std::vector<std::string>{"Initializing omnirig radio",
                                  "Radio initialization failed, OmniRig may not be installed. Exiting..."}));
  }
}

TEST(ServerMain, APortInUseEndsItBeforeTheBrowserOpens) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  LogCapture capture;
  auto [sender, watcher] = make_event_channel();
  auto launcher = std::make_shared<FakeLauncher>();
  ServerThread server(SharedRig(std::make_unique<DummyRig>()), sender, launcher,
                      taken.local_endpoint().port());
  try {
    server.result();
    ADD_FAILURE() << "server_main succeeded";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::address_in_use);
  }
  // The bind fails before any browser launch or "Running webapp" line.
  EXPECT_TRUE(launcher->urls().empty());
  EXPECT_FALSE(capture.contains("Running webapp"));
}

TEST(ServerMain, ABrowserThatCannotOpenEndsItAndClosesTheListener) {
  LogCapture capture;
  auto [sender, watcher] = make_event_channel();
  auto launcher = std::make_shared<FakeLauncher>();
  launcher->failing = true;
  ServerThread server(SharedRig(std::make_unique<DummyRig>()), sender, launcher);
  // The failing launch's Error comes out of server_main.
  EXPECT_THROW(server.result(), Error);
  ASSERT_EQ(launcher->urls().size(), 1u);
  // The log line comes before the launch that fails, so it is present even though server_main
  // threw.
  EXPECT_TRUE(capture.contains(Level::Info, "Opening browser at: " + launcher->urls()[0]));
  EXPECT_FALSE(capture.contains("Running webapp"));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // A refused connection on the port shows the listener was closed when server_main ended.
  socket.connect({asio::ip::make_address("127.0.0.1"), port_of(launcher->urls()[0])}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// Reads frames until one is `text`; fails when the page ends or stays
// silent first.
::testing::AssertionResult reads_until(testing::WsClient& page, std::string_view text) {
  // Text frames other than the awaited one are skipped. Each frame gets its own 5 second wait, so
  // a steady stream of other frames keeps this looping.
  while (true) {
    testing::WsFrame frame = page.next(5s);
    if (frame.kind == testing::WsFrame::Kind::Timeout) {
      return ::testing::AssertionFailure() << "silent while waiting for " << text;
    }
    // A close frame or a read error counts as the page ending.
    if (frame.kind != testing::WsFrame::Kind::Text) {
      return ::testing::AssertionFailure()
             << "ended (" << frame.error.message() << ") while waiting for " << text;
    }
    if (frame.data == text) return ::testing::AssertionSuccess();
  }
}

// With Content-Length 0, copies can be placed back to back and each is parsed as a separate
// request.
constexpr std::string_view open_request = "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// The statuses of the answers to `count` requests sent in one write on one
// connection.
std::vector<unsigned> burst_on_one_connection(std::uint16_t port, int count) {
  std::string bytes;
  // All count requests go out in one write, so the server sees them pipelined on one connection.
  for (int i = 0; i < count; ++i) bytes += open_request;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  // One buffer is kept across reads, because a read may pull in bytes of the next response.
  boost::beast::flat_buffer buffer;
  std::vector<unsigned> statuses;
  for (int i = 0; i < count; ++i) {
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(socket, buffer, response);
    statuses.push_back(response.result_int());
  }
  return statuses;
}

// The same over `count` connections, every request written before any
// answer is read.
std::vector<unsigned> burst_in_parallel(std::uint16_t port, int count) {
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> sockets;
  for (int i = 0; i < count; ++i) {
    // Every connection is opened before anything is written, so all count requests are waiting at
    // once.
    sockets.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});
  }
  for (auto& socket : sockets) asio::write(socket, asio::buffer(open_request));
  std::vector<unsigned> statuses;
  for (auto& socket : sockets) {
    // Each socket gets its own buffer, since responses on different connections share no bytes.
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(socket, buffer, response);
    statuses.push_back(response.result_int());
  }
  return statuses;
}

// A burst of "/open" (each launch taking as long as a desktop's) neither
// stops the server nor silences its pages, with one loop or many.
TEST(ServerMain, ABurstOfOpensLeavesTheServerServingAndItsPagesAnswering) {
  // There are four runs: one loop and eight loops, each with both kinds of burst.
  for (unsigned workers : {1u, 8u}) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(fmt::format("{} workers, {}", workers, parallel ? "in parallel" : "on one connection"));
      auto [sender, watcher] = make_event_channel();
      auto launcher = std::make_shared<FakeLauncher>();
      // Each launch takes 15 ms. If the launches run one after another, the 100 from a burst keep
      // the launcher busy for about 1.5 seconds after the answers arrive.
      launcher->delay = 15ms;
      ServerOnLoops server(workers, sender, launcher);
      // The first launch is the one made at startup, and its URL gives the port.
      ASSERT_TRUE(launcher->wait_for(1));
      std::uint16_t port = port_of(launcher->urls()[0]);
      std::vector<std::unique_ptr<testing::WsClient>> pages;
      for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<testing::WsClient>(port));
        // Three pages are connected before the burst, so the test can check that they still answer
        // afterwards.
        ASSERT_EQ(pages.back()->next_text(), R"({"status":"connected","version":"tunelink-v1.2.0"})");
      }

      std::vector<unsigned> statuses =
          parallel ? burst_in_parallel(port, 100) : burst_on_one_connection(port, 100);
      // All 100 requests must be answered with 200, in order.
      EXPECT_EQ(statuses, std::vector<unsigned>(100, 200));

      EXPECT_FALSE(server.ended());
      EXPECT_EQ(testing::http_request(port, Verb::post, "/open").result(), Status::ok);
      for (auto& page : pages) {
        // Frames sent earlier, before the focus frame that follows this "/open", are skipped.
        EXPECT_TRUE(reads_until(*page, R"({"focus":true})"));
        // Answering SetRig with a status for rig 2 shows the page's messages are still handled
        // after the burst.
        page->send_text(R"({"type":"SetRig","rig":2})");
        EXPECT_TRUE(reads_until(*page, rig_status_json(RigStatus{0, "connected", "SSB", 2})));
      }
      // A new connection after the burst still gets its greeting.
      testing::WsClient late(port);
      EXPECT_EQ(late.next_text(), R"({"status":"connected","version":"tunelink-v1.2.0"})");

      EXPECT_EQ(testing::http_request(port, Verb::post, "/exit").result(), Status::ok);
      // "/exit" sends a close frame to every open page before server_main ends.
      for (auto& page : pages) EXPECT_TRUE(reads_until(*page, R"({"close":true})"));
      EXPECT_TRUE(server.wait_ended());
    }
  }
}

// The launches run on a thread of their own: one that hangs holds up the
// launches after it, in order, but no request on the loop.
TEST(ServerMain, ALaunchThatHangsHoldsUpNoRequestOnItsLoop) {
  auto [sender, watcher] = make_event_channel();
  auto launcher = std::make_shared<FakeLauncher>();
  // The startup launch passes, and the launch for the first "/open" hangs.
  launcher->block_from = 2;
  ServerOnLoops server(1, sender, launcher);
  ASSERT_TRUE(launcher->wait_for(1));
  std::uint16_t port = port_of(launcher->urls()[0]);

  EXPECT_EQ(testing::http_request(port, Verb::post, "/open").result(), Status::ok);
  ASSERT_TRUE(launcher->wait_for(2));  // and hangs there
  // The second "/open" is still answered while a launch is hung. Its own launch is queued behind
  // the hung one.
  EXPECT_EQ(testing::http_request(port, Verb::post, "/open").result(), Status::ok);
  testing::WsClient page(port);
  EXPECT_EQ(page.next_text(), R"({"status":"connected","version":"tunelink-v1.2.0"})");
  // A GET on "/exit" is refused with 405 and does not end the server, which shows requests are
  // still routed.
  EXPECT_EQ(testing::http_request(port, Verb::get, "/exit").result(), Status::method_not_allowed);
  // Still two URLs: the third launch waits behind the second, as launches run in order.
  EXPECT_EQ(launcher->urls().size(), 2u);

  launcher->release();
  ASSERT_TRUE(launcher->wait_for(3));
  // After release, the queued launch runs with the same URL as the others.
  EXPECT_EQ(launcher->urls(), std::vector<std::string>(3, launcher->urls()[0]));
  EXPECT_EQ(testing::http_request(port, Verb::post, "/exit").result(), Status::ok);
  EXPECT_TRUE(server.wait_ended());
}

TEST(BrowserOpener, OpensOncePerEventAndStopsAfterAFailedLaunch) {
  LogCapture capture;
  // The loops outlive the launch thread: its last post to them may still be
  // returning when their run() does.
  asio::io_context first_io;
  asio::io_context io;
  auto launcher = std::make_shared<FakeLauncher>();
  auto launches = std::make_shared<LaunchThread>(launcher);
  {
    // open_browser runs alone on first_io and finishes before the task starts. This is launch one.
    auto opened = asio::co_spawn(first_io, open_browser(3006, *launches), asio::use_future);
    first_io.run();
    EXPECT_NO_THROW(opened.get());
  }
  EXPECT_TRUE(capture.contains(Level::Info, "Opening browser at: http://127.0.0.1:3006"));

  auto [sender, receiver] = make_event_channel();
  // Two events are queued before the task starts. They become launches two and three.
  sender.send(AppEvent::OpenBrowser);
  sender.send(AppEvent::OpenBrowser);
  auto done = asio::co_spawn(io, browser_opener_task(std::move(receiver), 3006, launches), asio::use_future);
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(launcher->wait_for(3));
  // The next event's launch, the fourth, throws. The task then ends without an error of its own
  // and logs one instead.
  launcher->failing = true;
  sender.send(AppEvent::OpenBrowser);
  // io has no other work, so run() returns once the task has ended.
  runner.join();  // the task has ended
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(launcher->urls().size(), 4u);
  auto events = capture.events();
  // The last two log events are the Info line for the failed launch and then the Error that
  // carries its message.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].message, "Opening browser at: http://127.0.0.1:3006");
  EXPECT_EQ(events.back().level, Level::Error);
  EXPECT_NE(events.back().message.find("no browser here"), std::string::npos);
}

TEST(BrowserOpener, EndsOnQuitAndFailsWhenLaggedOrClosed) {
  auto launcher = std::make_shared<FakeLauncher>();
  auto launches = std::make_shared<LaunchThread>(launcher);
  // prepare() fills the channel before the task starts. kept holds the only sender until run
  // returns, unless drop_sender destroys it first, which closes the channel.
  auto run = [&](std::function<void(EventSender&)> prepare, bool drop_sender) {
    auto [sender, receiver] = make_event_channel();
    prepare(sender);
    std::optional<EventSender> kept(std::move(sender));
    if (drop_sender) kept.reset();
    asio::io_context io;
    auto done =
        asio::co_spawn(io, browser_opener_task(std::move(receiver), 3000, launches), asio::use_future);
    io.run();
    return done;
  };
  // A Quit ends the task without an error.
  EXPECT_NO_THROW(run([](EventSender& s) { s.send(AppEvent::Quit); }, false).get());
  EXPECT_THROW(run(
                   [](EventSender& s) {
                     // Seventeen unread sends are expected to make the receiver lag. The test
                     // expects Error, even though every event was a Quit.
                     for (int i = 0; i < 17; ++i) s.send(AppEvent::Quit);
                   },
                   false)
                   .get(),
               Error);
  // With no events and no sender, the closed channel ends the task with Error.
  EXPECT_THROW(run([](EventSender&) {}, true).get(), Error);
  // Not one of the runs asked for a launch.
  EXPECT_TRUE(launcher->urls().empty());
}

}  // namespace
}  // namespace tunelink
