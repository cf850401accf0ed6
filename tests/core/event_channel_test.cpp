#include "core/event_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace tunelink {
namespace {

namespace asio = boost::asio;
using Kind = RecvResult::Kind;

// Events alternate by position so that a receiver can check both the order
// and the exact lag counts it is given.
AppEvent event_at(std::uint64_t position) {
  return position % 2 == 0 ? AppEvent::OpenBrowser : AppEvent::Quit;
}

// What one receiver saw, checked against the sender's sequence.
struct Tally {
  std::uint64_t position = 0;
  std::uint64_t received = 0;
  bool in_order = true;
  bool closed = false;

  // False once the channel has closed.
  bool take(const RecvResult& result) {
    switch (result.kind) {
      case Kind::Event:
        if (result.event != event_at(position)) in_order = false;
        ++position;
        ++received;
        return true;
      case Kind::Lagged:
        if (result.lagged == 0) in_order = false;
        position += result.lagged;
        return true;
      case Kind::Closed: closed = true; return false;
    }
    return false;
  }
};

TEST(EventChannel, DeliversInOrderThenReportsLagWithItsCountAndGoesOn) {
  auto [sender, first] = make_event_channel(16);
  EventReceiver receiver = sender.subscribe();
  for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(sender.send(event_at(i)));

  // 20 sent into 16 slots: the 4 oldest are gone.
  auto lag = receiver.try_recv();
  ASSERT_TRUE(lag);
  EXPECT_EQ(lag->kind, Kind::Lagged);
  EXPECT_EQ(lag->lagged, 4u);
  for (std::uint64_t i = 4; i < 20; ++i) {
    auto result = receiver.try_recv();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->kind, Kind::Event);
    EXPECT_EQ(result->event, event_at(i));
  }
  EXPECT_FALSE(receiver.try_recv());

  // Exactly 16 behind is no lag.
  EventReceiver exact = sender.subscribe();
  for (std::uint64_t i = 0; i < 16; ++i) sender.send(event_at(i));
  EXPECT_EQ(exact.try_recv()->kind, Kind::Event);
}

// A lag tells whether a Quit was among the events lost, counted from where
// that receiver stood: Quits it read, or sent before it subscribed, or still
// in the ring, are not lost.
TEST(EventChannel, LagTellsWhetherAQuitWasLost) {
  using enum AppEvent;
  struct Case {
    const char* what;
    std::vector<AppEvent> before;  // sent and read before the burst
    std::vector<AppEvent> burst;   // sent before the receiver reads again
    bool quit_lost;
  };
  auto opens = [](std::size_t count, std::vector<AppEvent> then = {}) {
    std::vector<AppEvent> events(count, OpenBrowser);
    events.insert(events.end(), then.begin(), then.end());
    return events;
  };
  std::vector<AppEvent> quit_first{Quit};
  auto quit_then_opens = opens(16);
  quit_then_opens.insert(quit_then_opens.begin(), Quit);
  auto quits_everywhere = opens(2, {Quit});
  auto tail = opens(16, {Quit});
  quits_everywhere.insert(quits_everywhere.end(), tail.begin(), tail.end());
  const Case cases[] = {
      {"only OpenBrowser lost", {}, opens(17), false},
      {"the oldest, a Quit, lost", {}, quit_then_opens, true},
      {"a Quit still in the ring", {}, opens(16, {Quit}), false},
      {"a Quit already read", {Quit, OpenBrowser}, opens(20), false},
      {"one lost, one kept", {}, quits_everywhere, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    auto [sender, first] = make_event_channel(16);
    sender.send(Quit);  // before the receiver subscribes: never its loss
    EventReceiver receiver = sender.subscribe();
    for (AppEvent event : row.before) {
      sender.send(event);
      ASSERT_EQ(receiver.try_recv()->kind, Kind::Event);
    }
    for (AppEvent event : row.burst) sender.send(event);
    auto lag = receiver.try_recv();
    ASSERT_TRUE(lag);
    ASSERT_EQ(lag->kind, Kind::Lagged);
    EXPECT_EQ(lag->lagged, row.burst.size() - 16);
    EXPECT_EQ(lag->quit_lost, row.quit_lost);
    // Then the 16 kept, in order; a second lag counts from the first.
    for (std::size_t i = row.burst.size() - 16; i < row.burst.size(); ++i) {
      auto result = receiver.try_recv();
      ASSERT_TRUE(result);
      ASSERT_EQ(result->kind, Kind::Event);
      EXPECT_EQ(result->event, row.burst[i]);
    }
    for (int i = 0; i < 17; ++i) sender.send(OpenBrowser);
    auto again = receiver.try_recv();
    ASSERT_EQ(again->kind, Kind::Lagged);
    EXPECT_FALSE(again->quit_lost);
  }
}

TEST(EventChannel, SeesOnlyEventsAfterSubscribingAndSendFailsWithoutReceivers) {
  auto [sender, first] = make_event_channel();
  sender.send(AppEvent::Quit);
  EventReceiver late = sender.subscribe();
  EXPECT_FALSE(late.try_recv());
  sender.send(AppEvent::OpenBrowser);
  EXPECT_EQ(late.try_recv()->event, AppEvent::OpenBrowser);
  EXPECT_EQ(first.try_recv()->event, AppEvent::Quit);

  { EventReceiver gone = std::move(first); }
  { EventReceiver gone = std::move(late); }
  EXPECT_FALSE(sender.send(AppEvent::Quit));
  // A receiver subscribed afterwards does not see the lost event.
  EventReceiver again = sender.subscribe();
  EXPECT_FALSE(again.try_recv());
}

TEST(EventChannel, ClosesWhenTheLastSenderGoesAfterTheBufferedEvents) {
  auto [sender, receiver] = make_event_channel();
  std::optional<EventSender> copy(sender);
  sender.send(AppEvent::OpenBrowser);
  { EventSender gone = std::move(sender); }
  EXPECT_EQ(receiver.try_recv()->event, AppEvent::OpenBrowser);
  EXPECT_FALSE(receiver.try_recv());  // the copy still sends
  EventReceiver second = copy->subscribe();
  std::thread closer([&] { copy.reset(); });
  EXPECT_EQ(receiver.recv().kind, Kind::Closed);
  EXPECT_EQ(second.recv().kind, Kind::Closed);
  closer.join();
}

TEST(EventChannel, BufferedEventsComeBeforeTheClose) {
  auto [sender, receiver] = make_event_channel();
  sender.send(AppEvent::OpenBrowser);
  sender.send(AppEvent::Quit);
  { EventSender gone = std::move(sender); }
  EXPECT_EQ(receiver.recv().event, AppEvent::OpenBrowser);
  EXPECT_EQ(receiver.recv().event, AppEvent::Quit);
  EXPECT_EQ(receiver.recv().kind, Kind::Closed);
  EXPECT_EQ(receiver.recv().kind, Kind::Closed);
}

// Many blocking and asynchronous receivers against several senders: each
// sees the sequence in order, with lag counts that account for every event
// it missed, then the close.
TEST(EventChannel, ManyReceiversUnderThreadsAccountForEveryEvent) {
  constexpr std::uint64_t total = 20000;
  auto [sender, unused] = make_event_channel(16);
  { EventReceiver gone = std::move(unused); }

  std::vector<EventReceiver> blocking_receivers;
  for (int i = 0; i < 4; ++i) blocking_receivers.push_back(sender.subscribe());
  std::vector<EventReceiver> async_receivers;
  for (int i = 0; i < 4; ++i) async_receivers.push_back(sender.subscribe());

  std::vector<Tally> tallies(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (tallies[i].take(blocking_receivers[i].recv())) {
      }
    });
  }
  asio::thread_pool pool(3);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    auto task = [](EventReceiver& receiver, Tally& tally) -> asio::awaitable<void> {
      while (tally.take(co_await receiver.async_recv())) {
      }
    };
    auto started = task(async_receivers[i], tallies[4 + i]);
    done.push_back(asio::co_spawn(asio::make_strand(pool), std::move(started), asio::use_future));
  }

  // One thread sends the sequence; the others only copy and drop senders.
  std::atomic<bool> sending{true};
  std::thread churn([&, copy = sender] {
    while (sending) {
      EventSender extra(copy);
    }
  });
  for (std::uint64_t i = 0; i < total; ++i) ASSERT_TRUE(sender.send(event_at(i)));
  sending = false;
  churn.join();
  { EventSender last = std::move(sender); }

  for (auto& thread : threads) thread.join();
  for (auto& future : done) future.get();
  for (const auto& tally : tallies) {
    EXPECT_TRUE(tally.in_order);
    EXPECT_TRUE(tally.closed);
    EXPECT_EQ(tally.position, total);
    EXPECT_GT(tally.received, 0u);
  }
}

TEST(EventChannel, PendingAsyncReceiveKeepsItsExecutorRunning) {
  auto [sender, receiver] = make_event_channel();
  asio::io_context io;
  auto task = [](EventReceiver& r) -> asio::awaitable<RecvResult> { co_return co_await r.async_recv(); };
  auto started = task(receiver);
  auto result = asio::co_spawn(io, std::move(started), asio::use_future);
  std::thread runner([&] { io.run(); });
  // run() must not return while the receive waits.
  sender.send(AppEvent::OpenBrowser);
  runner.join();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get().event, AppEvent::OpenBrowser);
}

TEST(EventChannel, CancelledOrOrphanedWaitEndsWithAbortedAndLosesNothing) {
  auto [sender, receiver] = make_event_channel();
  asio::io_context io;
  asio::cancellation_signal signal;
  boost::system::error_code first_result;
  bool first_done = false;
  receiver.async_wait_ready(
      asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec) {
                                     first_result = ec;
                                     first_done = true;
                                   })));
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  io.restart();
  ASSERT_TRUE(first_done);
  EXPECT_EQ(first_result, asio::error::operation_aborted);

  sender.send(AppEvent::Quit);
  EXPECT_EQ(receiver.try_recv()->event, AppEvent::Quit);

  // A receiver destroyed while its wait is pending completes the wait.
  bool orphan_done = false;
  boost::system::error_code orphan_result;
  {
    EventReceiver doomed = sender.subscribe();
    doomed.async_wait_ready(asio::bind_executor(io, [&](boost::system::error_code ec) {
      orphan_result = ec;
      orphan_done = true;
    }));
  }
  io.run();
  EXPECT_TRUE(orphan_done);
  EXPECT_EQ(orphan_result, asio::error::operation_aborted);
}

}  // namespace
}  // namespace tunelink
