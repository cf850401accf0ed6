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
//
// A waiter parked in a signal is not an operation of the loop, so a loop
// that is destroyed would never reach it; and the signal often belongs to
// the very object the waiting coroutine keeps alive. The loop's context
// therefore keeps a list of its signals and, when it shuts down, releases
// the waiters still parked in them, the way it drops its own pending
// operations.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tunelink {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

class WakeSignal;

namespace detail {

// The signals of one execution context (one loop). A signal registers once,
// when it is made, not at every wait.
class WakeSignals final : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;

  explicit WakeSignals(boost::asio::execution_context& context) : service(context) {}
  // A signal kept by a task of another loop may outlive this context.
  inline ~WakeSignals() override;

  inline void add(WakeSignal* signal);
  inline void remove(WakeSignal* signal);

 private:
  inline void shutdown() override;

  std::mutex mutex_;
  WakeSignal* first_ = nullptr;  // a list through the signals themselves
};

}  // namespace detail

class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)),
        signals_(&boost::asio::use_service<detail::WakeSignals>(
            boost::asio::query(executor_, boost::asio::execution::context))) {
    signals_->add(this);
  }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal() {
    if (signals_) signals_->remove(this);
  }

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

  // Completes at the next notify, or (through the executor) after one that
  // found nobody waiting. One waiter at a time. Not a coroutine of its own:
  // a waiter parks with nothing but its handler.
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          if (pending_) {
            pending_ = false;
            boost::asio::post(executor_, std::move(handler));
          } else {
            waiter_.emplace(std::move(handler));
          }
        },
        boost::asio::use_awaitable);
  }

  const boost::asio::any_io_executor& get_executor() const { return executor_; }

 private:
  friend class detail::WakeSignals;

  boost::asio::any_io_executor executor_;
  detail::WakeSignals* signals_;    // null once the context is gone
  WakeSignal* previous_ = nullptr;  // in signals_'s list
  WakeSignal* next_ = nullptr;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  bool pending_ = false;
};

void detail::WakeSignals::add(WakeSignal* signal) {
  std::lock_guard lock(mutex_);
  signal->next_ = first_;
  if (first_) first_->previous_ = signal;
  first_ = signal;
}

detail::WakeSignals::~WakeSignals() {
  std::lock_guard lock(mutex_);
  for (WakeSignal* signal = first_; signal; signal = signal->next_) signal->signals_ = nullptr;
}

void detail::WakeSignals::remove(WakeSignal* signal) {
  std::lock_guard lock(mutex_);
  if (signal->previous_) {
    signal->previous_->next_ = signal->next_;
  } else {
    first_ = signal->next_;
  }
  if (signal->next_) signal->next_->previous_ = signal->previous_;
}

// The loop no longer runs: its parked waiters are released (their coroutines
// are dropped through the loop, as its pending operations are). Releasing one
// may destroy other signals, so the waiters are taken out first.
void detail::WakeSignals::shutdown() {
  std::vector<boost::asio::any_completion_handler<void()>> parked;
  {
    std::lock_guard lock(mutex_);
    for (WakeSignal* signal = first_; signal; signal = signal->next_) {
      if (!signal->waiter_) continue;
      parked.push_back(std::move(*signal->waiter_));
      signal->waiter_.reset();
    }
  }
  parked.clear();
}

}  // namespace tunelink
