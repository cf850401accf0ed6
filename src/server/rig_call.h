// Rig operations for code on an event loop: the operation runs on the rig's
// own thread (SharedRig::post), and its outcome comes back to the loop, so
// that the loop goes on serving while the rig is slow or does not answer.
//
//   call_rig(rig, executor, [](SharedRig& rig) { return rig.get_state(); },
//            [](RigOutcome<RigStatus> outcome) { ... });   // later, on executor's loop
//
// The outcome may come after the caller has gone, or never (a hung
// automation call). `done` therefore holds nothing that must not outlive
// its owner (a weak_ptr, a shared slot). If the loop's context has shut down
// by the time the operation returns, `done` is dropped unrun, on the rig's
// thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/rig.h"

namespace tunelink {

// The result of one rig operation (std::monostate for one without), or the
// failure it threw.
template <class Result>
struct RigOutcome {
  std::optional<Result> value;
  std::exception_ptr failure;

  // The value, or the failure thrown again.
  Result take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
};

namespace detail {

// Whether a loop's context still takes handlers: cleared when it shuts
// down, under the lock the rig's thread posts under, so that nothing is
// posted to a context that is gone.
class LoopLife final : public boost::asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool alive = true;
  };

  inline static boost::asio::execution_context::id id;

  explicit LoopLife(boost::asio::execution_context& context)
      : service(context), state_(std::make_shared<State>()) {}

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
  }

  std::shared_ptr<State> state_;
};

}  // namespace detail

// `operation(SharedRig&)` returns the result or void; `done(RigOutcome<R>)`.
// Call it on `loop`'s own thread.
template <class Operation, class Done>
void call_rig(const SharedRig& rig, boost::asio::any_io_executor loop, Operation operation, Done done) {
  using Returned = std::invoke_result_t<Operation&, SharedRig&>;
  using Result = std::conditional_t<std::is_void_v<Returned>, std::monostate, Returned>;
  auto& context = boost::asio::query(loop, boost::asio::execution::context);
  std::shared_ptr<detail::LoopLife::State> life = boost::asio::use_service<detail::LoopLife>(context).state();
  rig.post([life = std::move(life), loop = std::move(loop), operation = std::move(operation),
            done = std::move(done)](SharedRig& on_thread) mutable {
    RigOutcome<Result> outcome;
    try {
      if constexpr (std::is_void_v<Returned>) {
        operation(on_thread);
        outcome.value.emplace();
      } else {
        outcome.value.emplace(operation(on_thread));
      }
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    std::lock_guard lock(life->mutex);
    if (!life->alive) return;
    boost::asio::post(
        loop, [done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  });
}

}  // namespace tunelink
