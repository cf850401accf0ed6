// The GUI event loop on the first thread (the GLib main loop of the default
// context) with typed user events, and the proxy that sends them from any
// thread.
//
//   GuiLoop loop = GuiLoop::create();          // once per process
//   GuiLoopProxy proxy = loop.proxy();         // copies go to other threads
//   loop.run([](const GuiEvent& event, GuiLoopControl& control) {
//     if (event.kind == GuiEvent::Kind::User && event.user == AppEvent::Quit) control.exit();
//   });
//
// A proxy queues the event under a mutex and wakes the loop with one idle
// callback per wake-up; once the loop is destroyed, sending fails.
#pragma once

#include <functional>
#include <memory>

#include "core/event_channel.h"

namespace tunelink {

struct GuiEvent {
  enum class Kind {
    Started,  // the loop begins to run
    User,     // an AppEvent sent through a proxy
    Exiting,  // the loop has ended and is about to be destroyed
  };
  Kind kind = Kind::Started;
  AppEvent user = AppEvent::Quit;  // for Kind::User
};

class GuiLoopControl {
 public:
  // Ends the loop once the current dispatch returns.
  void exit() { exit_ = true; }
  bool exit_requested() const { return exit_; }

 private:
  bool exit_ = false;
};

using GuiEventHandler = std::function<void(const GuiEvent&, GuiLoopControl&)>;

namespace detail {
struct GuiLoopState;
}

class GuiLoopProxy {
 public:
  // Queues `event` for the loop and wakes it. False once the loop is gone.
  bool send(AppEvent event) const;

 private:
  friend class GuiLoop;
  explicit GuiLoopProxy(std::shared_ptr<detail::GuiLoopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::GuiLoopState> state_;
};

class GuiLoop {
 public:
  // Creates the process's one loop on the calling thread, which must be the
  // first one. Throws Error when a loop was created before.
  static GuiLoop create();

  GuiLoop(GuiLoop&&) noexcept;
  GuiLoop& operator=(GuiLoop&&) noexcept;
  GuiLoop(const GuiLoop&) = delete;
  GuiLoop& operator=(const GuiLoop&) = delete;
  // Gives the handler of run() the Exiting event, then makes every proxy's
  // send fail.
  ~GuiLoop();

  GuiLoopProxy proxy() const { return GuiLoopProxy(state_); }

  // Sleeps until an event arrives and hands each to `handler`, until the
  // handler asks to exit. Window-system events go to their own handlers
  // meanwhile. Callable once.
  void run(GuiEventHandler handler);

 private:
  explicit GuiLoop(std::shared_ptr<detail::GuiLoopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::GuiLoopState> state_;
};

}  // namespace tunelink
