#include "server/drain.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "server/coro.h"

namespace tunelink {

namespace asio = boost::asio;

struct Drain::State {
  std::mutex mutex;  // guards what follows
  std::size_t held = 0;
  // The timers of the waits under way; each is touched only on its loop.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  // Called from destructors, so it never throws: a wake-up that cannot be
  // posted (no memory left) leaves the waiter to its deadline.
  void release_one() noexcept {
    try {
      std::vector<std::shared_ptr<asio::steady_timer>> wake;
      {
        std::lock_guard lock(mutex);
        if (--held == 0) wake = waiters;
      }
      for (auto& timer : wake) {
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      }
    } catch (...) {
    }
  }
};

Drain::Hold::Hold(Hold&& other) noexcept : state_(std::move(other.state_)) {}

Drain::Hold& Drain::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Drain::Hold::~Hold() { release(); }

void Drain::Hold::release() noexcept {
  if (auto state = std::move(state_)) state->release_one();
}

Drain::Drain() : state_(std::make_shared<State>()) {}

Drain::Hold Drain::hold() {
  std::lock_guard lock(state_->mutex);
  ++state_->held;
  return Hold(state_);
}

std::size_t Drain::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

// On the caller's loop: the timer is touched there only, and the wake-up
// posted by the last release runs there too.
asio::awaitable<bool> Drain::wait_released(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<State> state = state_;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    if (state->held == 0) co_return true;
    state->waiters.push_back(timer);
  }
  bool released = false;
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      released = state->held == 0;
    }
    if (released || std::chrono::steady_clock::now() >= deadline) break;
    timer->expires_at(deadline);
    co_await timer->async_wait(as_result);
  }
  std::lock_guard lock(state->mutex);
  std::erase(state->waiters, timer);
  co_return released;
}

}  // namespace tunelink
