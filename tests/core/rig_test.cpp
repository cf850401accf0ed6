/*
 * Checks how the rig value types format and compare, how DummyRig behaves, and how SharedRig
 * works. SharedRig owns one Rig behind a lock that all its copies share. SlowRig blocks inside
 * get_state until its release flag is set. That holds the lock open, so the tests can show that
 * another operation waits and that the rig number stays fixed for a whole get_state. Posted jobs
 * run in order on the rig's own thread; a throwing job does not stop the next, and releasing the
 * last handle drops the jobs still queued. call_rig hands each outcome to the asking io_context,
 * or drops it once that context is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "core/dummy.h"
#include "core/rig.h"
#include "server/rig_call.h"

namespace tunelink {
namespace {

// Each Mode formats as its bare name and Freq as Freq(n) in decimal. 4294967295 is the largest
// 32-bit unsigned value, so the top of the range prints without a sign or wrap.
TEST(RigTypes, DebugTexts) {
  EXPECT_EQ(fmt::format("{}", Mode::USB), "USB");
  EXPECT_EQ(fmt::format("{}", Mode::LSB), "LSB");
  EXPECT_EQ(fmt::format("{}", Mode::Data), "Data");
  EXPECT_EQ(fmt::format("{}", Mode::CW), "CW");
  EXPECT_EQ(fmt::format("{}", Freq{0}), "Freq(0)");
  EXPECT_EQ(fmt::format("{}", Freq{14074000}), "Freq(14074000)");
  EXPECT_EQ(fmt::format("{}", Freq{4294967295U}), "Freq(4294967295)");
}

// Each case differs from a in exactly one of the four fields, so every field must take part in the
// comparison. The text fields compare case-sensitively: "Connected" and "ssb" both differ.
TEST(RigTypes, StatusEqualityComparesEveryField) {
  RigStatus a{7074000, "connected", "SSB", 1};
  EXPECT_EQ(a, a);
  struct Case {
    RigStatus other;
  } cases[] = {
      {{7074001, "connected", "SSB", 1}},
      {{7074000, "Connected", "SSB", 1}},
      {{7074000, "connected", "ssb", 1}},
      {{7074000, "connected", "SSB", 2}},
  };
  // The differing status is printed with a failure, so the case that broke can be identified.
  for (const auto& c : cases) EXPECT_NE(a, c.other) << fmt::format("{}", c.other);
  // The extra parentheses stop the commas in the braced initialisers from splitting the macro
  // arguments.
  EXPECT_NE((RigStatus{0, "unknown", "Unknown", 1}), (RigStatus{0, "unknown", "unknown", 1}));
}

// DummyRig starts initialised, on rig 1 at 0 Hz in SSB. get_state reports VFO A of the selected
// rig, and each rig keeps its own VFO A.
TEST(DummyRig, Behaviour) {
  DummyRig rig;
  EXPECT_TRUE(rig.is_initialized());
  EXPECT_EQ(rig.rig_name(), "dummy");
  EXPECT_EQ(rig.get_state(), (RigStatus{0, "connected", "SSB", 1}));

  rig.set_freq(Vfo::A, 7074000);
  EXPECT_EQ(rig.get_state().freq, 7074000U);
  rig.set_freq(Vfo::B, 14074000);
  // So this write also goes to VFO B and leaves VFO A at 7074000.
  rig.set_freq(static_cast<Vfo>(7), 21074000);  // every value but 1 is VFO B
  EXPECT_EQ(rig.get_state().freq, 7074000U);

  // Rig 2 has its own VFO A, starting at 0. Writing 3573000 there and switching back shows rig 1's
  // 7074000 untouched.
  rig.set_rig(2);
  EXPECT_EQ(rig.get_state(), (RigStatus{0, "connected", "SSB", 2}));
  rig.set_freq(Vfo::A, 3573000);
  rig.set_rig(1);
  EXPECT_EQ(rig.get_state(), (RigStatus{7074000, "connected", "SSB", 1}));

  // set_mode is accepted, but the reported mode stays SSB.
  rig.set_mode(Mode::CW);
  EXPECT_EQ(rig.get_state().mode, "SSB");

  // A second init_rig keeps the rig initialised.
  rig.init_rig();
  EXPECT_TRUE(rig.is_initialized());
}

// Numbers other than 1 and 2 throw RigError with the text "Invalid rig: n" and keep the previous
// selection. The rig is switched to 2 first, so a fall back to the default 1 would also show up.
TEST(DummyRig, RefusesOtherRigNumbers) {
  // 0 and 3 lie just outside the accepted range, and 255 is the top of uint8_t.
  for (std::uint8_t n : {0, 3, 255}) {
    DummyRig rig;
    rig.set_rig(2);
    try {
      rig.set_rig(n);
      // Reached only if set_rig returned without throwing.
      FAIL() << "accepted rig " << int(n);
    } catch (const RigError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("Invalid rig: {}", n));
    }
    EXPECT_EQ(rig.get_state().current_rig, 2);
  }
}

// A rig whose get_state blocks until released, to watch the lock.
class SlowRig final : public Rig {
 public:
  // Set on entry to get_state, so a test can wait until the call, and any lock around it, is under
  // way.
  std::atomic<bool> in_get_state{false};
  // get_state polls this every 1 ms and returns only after another thread sets it.
  std::atomic<bool> release{false};
  // Atomic because set_rig writes it on one thread while get_state reads it on another.
  std::atomic<int> rig_number{1};

  void init_rig() override {}
  std::string_view rig_name() const override { return "slow"; }
  void set_mode(Mode) override {}
  // Accepts 1 and 2. Any other value goes to refuse_rig_number, and the posting test relies on
  // this raising RigError.
  void set_rig(std::uint8_t rig) override {
    if (rig != 1 && rig != 2) refuse_rig_number(rig);
    rig_number = rig;
  }
  void set_freq(Vfo, std::uint32_t) override {}
  // Reads the rig number, waits 5 ms, and reports current_rig 0 if the number changed meanwhile. A
  // set_rig that slipped in during the call therefore shows as 0 instead of 1.
  RigStatus get_state() override {
    in_get_state = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int before = rig_number;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return RigStatus{0, "connected", "SSB", static_cast<std::uint8_t>(before == rig_number ? before : 0)};
  }
  bool is_initialized() const override { return true; }
};

// Two copies of one SharedRig. While get_state through one copy is parked inside SlowRig, set_rig
// through the other copy must wait.
TEST(SharedRig, ExclusiveOperationsWaitForEachOther) {
  auto owned = std::make_unique<SlowRig>();
  SlowRig* slow = owned.get();
  SharedRig shared(std::move(owned));
  SharedRig other = shared;  // copies share one rig and one lock

  RigStatus seen;
  // The poller takes the lock and parks in SlowRig::get_state. The loop below waits for that
  // before the setter starts.
  std::thread poller([&] { seen = shared.get_state(); });
  while (!slow->in_get_state) std::this_thread::yield();

  std::atomic<bool> set_done{false};
  std::thread setter([&] {
    other.set_rig(2);
    set_done = true;
  });
  // 30 ms is the window in which a set_rig that did not wait would already have finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(set_done) << "set_rig ran while get_state held the lock";
  // Releasing lets get_state finish and give up the lock, and only then can the setter run.
  slow->release = true;
  poller.join();
  setter.join();
  EXPECT_TRUE(set_done);
  // current_rig 1 means rig_number did not change during SlowRig's 5 ms wait; a change would have
  // reported 0.
  EXPECT_EQ(seen.current_rig, 1) << "get_state saw a half-changed rig";
  EXPECT_EQ(slow->rig_number, 2);
}

// A set_rig that throws must give the lock back. Otherwise set_rig(2) on the thread below would
// wait, and the join would not return.
TEST(SharedRig, RefusalReleasesTheLock) {
  SharedRig shared(std::make_unique<DummyRig>());
  EXPECT_THROW(shared.set_rig(3), RigError);
  // The lock is free again: both kinds of caller go on, from another thread too.
  std::thread t([&] {
    shared.set_rig(2);
    EXPECT_EQ(shared.get_state().current_rig, 2);
  });
  t.join();
  // is_initialized and rig_name also go through the lock, back on the test's own thread.
  EXPECT_TRUE(shared.is_initialized());
  EXPECT_EQ(shared.rig_name(), "dummy");
}

// Operations posted to the rig's thread run there, in order, and a failing
// one leaves the rig to the next; releasing the last handle waits for the
// operation under way and drops the rest, even when a job held that handle.
TEST(SharedRig, PostedOperationsRunInOrderOnTheRigsThread) {
  // The raw pointer is taken before ownership moves into SharedRig, so the test can still drive
  // SlowRig's flags.
  auto owned = std::make_unique<SlowRig>();
  SlowRig* slow = owned.get();
  // Held through a unique_ptr so the handle can be destroyed part way through with reset.
  auto shared = std::make_unique<SharedRig>(std::move(owned));
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  // Records each step and the thread it ran on under a mutex, because the jobs run on the rig's
  // thread while the test reads the vectors on its own.
  auto note = [&](int step) {
    std::lock_guard lock(mutex);
    order.push_back(step);
    threads.push_back(std::this_thread::get_id());
  };
  // The first job parks in get_state, so the next two queue up behind it.
  shared->post([&](SharedRig& rig) {
    rig.get_state();  // held until released
    note(1);
  });
  // set_rig(3) throws; the job catches it itself, and the queue still goes on to the third job.
  shared->post([&](SharedRig& rig) {
    try {
      rig.set_rig(3);
    } catch (const RigError&) {
      note(2);
    }
  });
  shared->post([&](SharedRig& rig) {
    rig.set_rig(2);
    note(3);
  });
  while (!slow->in_get_state) std::this_thread::yield();
  // The caller did not wait.
  EXPECT_TRUE(order.empty());
  // Release first, then post a job that fulfils a promise. Jobs run in order, so once it has run,
  // all three earlier jobs have finished.
  slow->release = true;
  std::promise<void> ran;
  shared->post([&](SharedRig&) { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(slow->rig_number, 2);
  // All recorded steps ran on one thread, and that thread is not the test's.
  for (std::thread::id id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());

  // The last handle goes while a job runs: it waits for that job only.
  slow->release = false;
  // Reset so the wait below sees the new job enter get_state, not the earlier one.
  slow->in_get_state = false;
  std::atomic<bool> dropped_ran{false};
  // This job blocks in get_state. The job after it must never run, because the last handle goes
  // while the first is under way.
  shared->post([](SharedRig& rig) { rig.get_state(); });
  shared->post([&](SharedRig&) { dropped_ran = true; });
  while (!slow->in_get_state) std::this_thread::yield();
  // The release comes 20 ms later from another thread, because shared.reset() below waits for the
  // running job and would not return otherwise.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slow->release = true;
  });
  shared.reset();
  releaser.join();
  // The job queued behind the running one was dropped, not run.
  EXPECT_FALSE(dropped_ran);

  // A job that holds the last handle itself.
  auto held = std::make_shared<SharedRig>(std::make_unique<DummyRig>());
  // Once held.reset() has run, the copy captured as keep can be the last handle. Its reset inside
  // the job then destroys the SharedRig from the rig's own thread, and the wait returns only if
  // that finishes.
  std::promise<void> done;
  held->post([keep = held, &done](SharedRig&) mutable {
    keep.reset();
    done.set_value();
  });
  held.reset();
  done.get_future().wait();
}

// The outcome of an operation comes back to the loop that asked, failures
// included; once that loop's context is gone, it is dropped on the rig's
// thread, unrun.
TEST(SharedRig, OutcomesComeBackToTheLoopOrAreDropped) {
  // In this first block SlowRig is released before any call, so nothing blocks.
  auto owned = std::make_unique<SlowRig>();
  SlowRig* slow = owned.get();
  SharedRig shared(std::move(owned));
  slow->release = true;
  {
    boost::asio::io_context loop;
    std::optional<RigStatus> status;
    std::exception_ptr failure;
    std::thread::id ran_on;
    // The operation runs on the rig's thread, and the callback receives its outcome through the
    // loop's executor.
    call_rig(
        shared, loop.get_executor(), [](SharedRig& rig) { return rig.get_state(); },
        [&](RigOutcome<RigStatus> outcome) {
          ran_on = std::this_thread::get_id();
          status = outcome.take();
        });
    // set_rig(0) throws. A void operation's outcome holds a monostate, and its failure field
    // carries the exception.
    call_rig(
        shared, loop.get_executor(), [](SharedRig& rig) { rig.set_rig(0); },
        [&](RigOutcome<std::monostate> outcome) { failure = outcome.failure; });
    // The work guard stops run_one from returning at once while no handler is queued yet. The loop
    // runs until the failure arrives, and the status is expected to have arrived before it.
    auto guard = boost::asio::make_work_guard(loop);
    while (!failure) loop.run_one();
    // The callback ran on the thread running the loop, not on the rig's thread.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->current_rig, 1);
    EXPECT_THROW(std::rethrow_exception(failure), RigError);
  }

  // Second part: the asking loop is destroyed while the operation is still blocked in SlowRig.
  slow->release = false;
  slow->in_get_state = false;
  auto loop = std::make_unique<boost::asio::io_context>();
  // witness moves into the callback, so the weak_ptr expires only when the callback object is
  // destroyed, whether it ran or not.
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> alive = witness;
  std::atomic<bool> ran{false};
  call_rig(
      shared, loop->get_executor(), [](SharedRig& rig) { return rig.get_state(); },
      [witness = std::move(witness), &ran](RigOutcome<RigStatus>) { ran = true; });
  while (!slow->in_get_state) std::this_thread::yield();
  // The io_context is destroyed while get_state is blocked, so the outcome has nowhere to go.
  loop.reset();
  slow->release = true;
  std::promise<void> after;
  // This job is posted behind the call, so by the time it runs the call's outcome has been
  // handled.
  shared.post([&](SharedRig&) { after.set_value(); });
  after.get_future().wait();
  EXPECT_FALSE(ran);
  // The callback was destroyed without running, and its capture went with it.
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace tunelink
