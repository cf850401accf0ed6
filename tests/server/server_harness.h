// The real web server in-process: the dummy rig (or a test rig), the event
// channel, start_server on 127.0.0.1 port 0 and serve_until_quit on two
// event loops (or as many as asked for), as the program runs them.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "core/dummy.h"
#include "core/event_channel.h"
#include "core/rig.h"
#include "fixtures/loops.h"
#include "server/start_server.h"

namespace tunelink::testing {

class TestServer {
 public:
  explicit TestServer(std::unique_ptr<Rig> rig = std::make_unique<DummyRig>(), unsigned loops = 2)
      : loops_(loops), channel_(make_event_channel()), rig_(std::move(rig)) {
    // The receiver that comes with the channel watches what the server sends.
    ServeUntilQuit server = start_server("localhost:9", 0, true, rig_, channel_.first, false, loops_.loops());
    port_ = server.local_port();
    served_ =
        boost::asio::co_spawn(loops_.loop(0), serve_until_quit(std::move(server)), boost::asio::use_future);
  }

  ~TestServer() {
    if (served_.valid() && !stopped()) {
      channel_.first.send(AppEvent::Quit);
      served_.wait_for(std::chrono::seconds(10));
    }
    loops_.stop();
  }

  std::uint16_t port() const { return port_; }
  SharedRig& rig() { return rig_; }
  EventSender& sender() { return channel_.first; }
  // Sees every event sent since the server started.
  EventReceiver& events() { return channel_.second; }

  // Stops the loops and drops every task still running, as the program
  // does once serve_until_quit has ended.
  void stop_runtime() { loops_.stop(); }
  TestLoops& loops() { return loops_; }

  // Whether serve_until_quit has ended.
  bool stopped() { return served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool wait_stopped(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return served_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  TestLoops loops_;
  std::pair<EventSender, EventReceiver> channel_;
  SharedRig rig_;
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

}  // namespace tunelink::testing
