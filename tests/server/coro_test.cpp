#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

#include "server/coro.h"

namespace tunelink {
namespace {

namespace asio = boost::asio;

TEST(WakeSignal, WakesTheWaiterAndKeepsANotifyThatFoundNobody) {
  asio::io_context loop;
  WakeSignal wake(loop.get_executor());
  int woken = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          co_await wake.wait();
          ++woken;
        }
      },
      asio::detached);
  loop.poll();
  EXPECT_EQ(woken, 0);  // nothing notified yet: still waiting
  wake.notify();
  EXPECT_EQ(woken, 0);  // resumed through the loop, not inside notify
  loop.poll();
  EXPECT_EQ(woken, 1);
  wake.notify();  // before the coroutine waits again: kept
  loop.poll();
  EXPECT_EQ(woken, 2);
  wake.notify();
  wake.notify();  // two notifies before one wait wake it once
  loop.poll();
  EXPECT_EQ(woken, 3);
}

TEST(WakeSignal, DestroyingItWithAWaiterReleasesTheWaiter) {
  asio::io_context loop;
  auto wake = std::make_unique<WakeSignal>(loop.get_executor());
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  asio::co_spawn(
      loop, [&wake, held = std::move(held)]() -> asio::awaitable<void> { co_await wake->wait(); },
      asio::detached);
  loop.poll();
  EXPECT_FALSE(watch.expired());
  wake.reset();
  loop.poll();  // the abandoned coroutine is unwound through its loop
  EXPECT_TRUE(watch.expired());
}

// The usual shape: the signal belongs to what the waiting coroutine keeps
// alive. A loop destroyed under the wait still releases both.
TEST(WakeSignal, ALoopDestroyedUnderAWaitReleasesTheWaiterAndItsOwner) {
  struct Owner {
    explicit Owner(asio::any_io_executor executor) : wake(std::move(executor)) {}
    WakeSignal wake;
  };
  std::weak_ptr<Owner> watch;
  {
    asio::io_context loop;
    auto owner = std::make_shared<Owner>(loop.get_executor());
    watch = owner;
    asio::co_spawn(
        loop, [owner]() -> asio::awaitable<void> { co_await owner->wake.wait(); }, asio::detached);
    owner.reset();
    loop.poll();
    EXPECT_FALSE(watch.expired());  // waiting, and only the waiter holds it
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tunelink
