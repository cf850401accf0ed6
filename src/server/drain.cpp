#include "server/drain.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tunelink {

namespace asio = boost::asio;

struct Drain::State {
  std::mutex mutex;  // guards what follows
  std::size_t held = 0;
  // The timers of the waits under way; each is touched only on its strand.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  void release_one() {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lock(mutex);
      if (--held == 0) wake = waiters;
    }
    for (auto& timer : wake) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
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

void Drain::Hold::release() {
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

namespace {

// Runs on the timer's strand, so the wake-up posted by the last release
// cannot overlap the timer's own calls.
asio::awaitable<bool> wait_on_strand(std::shared_ptr<Drain::State> state,
                                     std::shared_ptr<asio::steady_timer> timer,
                                     std::chrono::steady_clock::time_point deadline) {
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
    boost::system::error_code ignored;
    timer->expires_at(deadline);
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::lock_guard lock(state->mutex);
  std::erase(state->waiters, timer);
  co_return released;
}

}  // namespace

asio::awaitable<bool> Drain::wait_released(std::chrono::steady_clock::time_point deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto timer = std::make_shared<asio::steady_timer>(strand);
  // Named first: g++ 12 miscompiles a capturing temporary inside co_await.
  auto task = wait_on_strand(state_, timer, deadline);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace tunelink
