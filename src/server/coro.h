// Small coroutine pieces the server's tasks share.
//
// `as_result`: the completion token where an operation's error is one of its
// results rather than an exception:
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, as_result);
//   if (ec == asio::error::eof) ...
//
// `WakeSignal`: wakes one coroutine waiting on its own loop, the way a
// condition variable would, but without a thread: the waiter checks its
// condition, waits, and checks again.
//
//   WakeSignal wake(executor);
//   while (!done) co_await wake.wait();    // the waiting side
//   done = true; wake.notify();            // the side that changes things
//
// A notify with nobody waiting is kept for the next wait, so a change made
// between the check and the wait is not lost. Everything runs on the
// signal's executor: one loop, no locks.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace tunelink {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Resumes the waiting coroutine (through its executor, never inside this
  // call), or lets the next wait complete at once.
  void notify() {
    if (waiter_) {
      auto waiter = std::move(*waiter_);
      waiter_.reset();
      boost::asio::post(executor_, [waiter = std::move(waiter)]() mutable { std::move(waiter)(); });
    } else {
      pending_ = true;
    }
  }

  // Completes at the next notify, or at once after one that found nobody
  // waiting. One waiter at a time.
  boost::asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) { waiter_.emplace(std::move(handler)); }, boost::asio::use_awaitable);
  }

  const boost::asio::any_io_executor& get_executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  bool pending_ = false;
};

}  // namespace tunelink
