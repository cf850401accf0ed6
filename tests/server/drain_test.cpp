#include "server/drain.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "fixtures/loops.h"

namespace tunelink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Drain, AWaitEndsWhenTheLastHoldGoesOrAtItsDeadline) {
  testing::TestLoops loops(1);
  auto& loop = loops.loop(0);

  // Holds released from other threads, while the wait is under way, end it
  // long before its deadline.
  Drain drain;
  std::vector<Drain::Hold> holds;
  for (int i = 0; i < 8; ++i) holds.push_back(drain.hold());
  EXPECT_EQ(drain.held(), 8u);
  auto waited = asio::co_spawn(loop, drain.wait_released(Clock::now() + 60s), asio::use_future);
  std::vector<std::thread> releasers;
  for (auto& hold : holds) releasers.emplace_back([&hold] { hold.release(); });
  for (auto& releaser : releasers) releaser.join();
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(drain.held(), 0u);
  // Nothing held: done at once.
  EXPECT_TRUE(asio::co_spawn(loop, drain.wait_released(Clock::now()), asio::use_future).get());

  // A hold that stays ends the wait at its deadline, not before.
  Drain::Hold kept = drain.hold();
  auto started = Clock::now();
  EXPECT_FALSE(asio::co_spawn(loop, drain.wait_released(started + 200ms), asio::use_future).get());
  EXPECT_GE(Clock::now() - started, 200ms);
  // A moved hold counts once.
  Drain::Hold moved = std::move(kept);
  kept.release();
  EXPECT_EQ(drain.held(), 1u);
  moved.release();
  EXPECT_EQ(drain.held(), 0u);
}

}  // namespace
}  // namespace tunelink
