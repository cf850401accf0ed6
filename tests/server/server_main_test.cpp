#include "server/server_main.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/dummy.h"
#include "fixtures/log_capture.h"
#include "fixtures/ws_client.h"
#include "server/browser_opener.h"
#include "server/http.h"

namespace tunelink {
namespace {

namespace asio = boost::asio;
using log::Level;
using testing::LogCapture;
using namespace std::chrono_literals;

// Records every URL; fails while `failing` is set.
class FakeLauncher final : public UrlLauncher {
 public:
  void launch(const std::string& url) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    changed_.notify_all();
    if (failing) throw Error("no browser here");
  }

  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return urls_.size() >= count; });
  }

  std::atomic<bool> failing{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> urls_;
};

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
    done_ = asio::co_spawn(io_,
                           server_main("spots.example", port, true, std::move(rig), std::move(sender), false,
                                       std::move(launcher)),
                           asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the end and rethrows its error.
  void result() {
    thread_.join();
    done_.get();
  }

 private:
  asio::io_context io_;
  std::future<void> done_;
  std::thread thread_;
};

std::vector<std::string> main_messages(const LogCapture& capture) {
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
  EXPECT_EQ(page.next_text(), R"({"status":"connected","version":"tunelink-v1.2.0"})");
  EXPECT_EQ(testing::http_request(port, Verb::post, "/open").result(), Status::ok);
  ASSERT_TRUE(launcher->wait_for(2));
  EXPECT_EQ(launcher->urls()[1], launcher->urls()[0]);

  EXPECT_EQ(testing::http_request(port, Verb::post, "/exit").result(), Status::ok);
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
  const Case cases[] = {
      {false, true, nullptr},
      {true, true, "no browser here"},
      {false, false, "Cannot send Quit: the event channel has no receiver"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.error ? row.error : "success");
    LogCapture capture;
    auto [sender, watcher] = make_event_channel();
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
    EXPECT_EQ(launcher->urls(), std::vector<std::string>{"https://spots.example/omnirig-error"});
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
  EXPECT_TRUE(launcher->urls().empty());
  EXPECT_FALSE(capture.contains("Running webapp"));
}

TEST(ServerMain, ABrowserThatCannotOpenEndsItAndClosesTheListener) {
  LogCapture capture;
  auto [sender, watcher] = make_event_channel();
  auto launcher = std::make_shared<FakeLauncher>();
  launcher->failing = true;
  ServerThread server(SharedRig(std::make_unique<DummyRig>()), sender, launcher);
  EXPECT_THROW(server.result(), Error);
  ASSERT_EQ(launcher->urls().size(), 1u);
  EXPECT_TRUE(capture.contains(Level::Info, "Opening browser at: " + launcher->urls()[0]));
  EXPECT_FALSE(capture.contains("Running webapp"));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port_of(launcher->urls()[0])}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(BrowserOpener, OpensOncePerEventAndStopsAfterAFailedLaunch) {
  LogCapture capture;
  auto launcher = std::make_shared<FakeLauncher>();
  open_browser(3006, *launcher);
  EXPECT_TRUE(capture.contains(Level::Info, "Opening browser at: http://127.0.0.1:3006"));

  auto [sender, receiver] = make_event_channel();
  sender.send(AppEvent::OpenBrowser);
  sender.send(AppEvent::OpenBrowser);
  asio::io_context io;
  auto done = asio::co_spawn(io, browser_opener_task(std::move(receiver), 3006, launcher), asio::use_future);
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(launcher->wait_for(3));
  launcher->failing = true;
  sender.send(AppEvent::OpenBrowser);
  runner.join();  // the task has ended
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(launcher->urls().size(), 4u);
  auto events = capture.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].message, "Opening browser at: http://127.0.0.1:3006");
  EXPECT_EQ(events.back().level, Level::Error);
  EXPECT_NE(events.back().message.find("no browser here"), std::string::npos);
}

TEST(BrowserOpener, EndsOnQuitAndFailsWhenLaggedOrClosed) {
  auto launcher = std::make_shared<FakeLauncher>();
  auto run = [&](std::function<void(EventSender&)> prepare, bool drop_sender) {
    auto [sender, receiver] = make_event_channel();
    prepare(sender);
    std::optional<EventSender> kept(std::move(sender));
    if (drop_sender) kept.reset();
    asio::io_context io;
    auto done =
        asio::co_spawn(io, browser_opener_task(std::move(receiver), 3000, launcher), asio::use_future);
    io.run();
    return done;
  };
  EXPECT_NO_THROW(run([](EventSender& s) { s.send(AppEvent::Quit); }, false).get());
  EXPECT_THROW(run(
                   [](EventSender& s) {
                     for (int i = 0; i < 17; ++i) s.send(AppEvent::Quit);
                   },
                   false)
                   .get(),
               Error);
  EXPECT_THROW(run([](EventSender&) {}, true).get(), Error);
  EXPECT_TRUE(launcher->urls().empty());
}

}  // namespace
}  // namespace tunelink
