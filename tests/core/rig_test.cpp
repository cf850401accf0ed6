#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/dummy.h"
#include "core/rig.h"

namespace tunelink {
namespace {

TEST(RigTypes, DebugTexts) {
  EXPECT_EQ(fmt::format("{}", Mode::USB), "USB");
  EXPECT_EQ(fmt::format("{}", Mode::LSB), "LSB");
  EXPECT_EQ(fmt::format("{}", Mode::Data), "Data");
  EXPECT_EQ(fmt::format("{}", Mode::CW), "CW");
  EXPECT_EQ(fmt::format("{}", Freq{0}), "Freq(0)");
  EXPECT_EQ(fmt::format("{}", Freq{14074000}), "Freq(14074000)");
  EXPECT_EQ(fmt::format("{}", Freq{4294967295U}), "Freq(4294967295)");
}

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
  for (const auto& c : cases) EXPECT_NE(a, c.other) << fmt::format("{}", c.other);
  EXPECT_NE((RigStatus{0, "unknown", "Unknown", 1}), (RigStatus{0, "unknown", "unknown", 1}));
}

TEST(DummyRig, Behaviour) {
  DummyRig rig;
  EXPECT_TRUE(rig.is_initialized());
  EXPECT_EQ(rig.rig_name(), "dummy");
  EXPECT_EQ(rig.get_state(), (RigStatus{0, "connected", "SSB", 1}));

  rig.set_freq(Vfo::A, 7074000);
  EXPECT_EQ(rig.get_state().freq, 7074000U);
  rig.set_freq(Vfo::B, 14074000);
  rig.set_freq(static_cast<Vfo>(7), 21074000);  // every value but 1 is VFO B
  EXPECT_EQ(rig.get_state().freq, 7074000U);

  rig.set_rig(2);
  EXPECT_EQ(rig.get_state(), (RigStatus{0, "connected", "SSB", 2}));
  rig.set_freq(Vfo::A, 3573000);
  rig.set_rig(1);
  EXPECT_EQ(rig.get_state(), (RigStatus{7074000, "connected", "SSB", 1}));

  rig.set_mode(Mode::CW);
  EXPECT_EQ(rig.get_state().mode, "SSB");

  rig.init_rig();
  EXPECT_TRUE(rig.is_initialized());
}

TEST(DummyRig, RefusesOtherRigNumbers) {
  for (std::uint8_t n : {0, 3, 255}) {
    DummyRig rig;
    rig.set_rig(2);
    try {
      rig.set_rig(n);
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
  std::atomic<bool> in_get_state{false};
  std::atomic<bool> release{false};
  std::atomic<int> rig_number{1};

  void init_rig() override {}
  std::string_view rig_name() const override { return "slow"; }
  void set_mode(Mode) override {}
  void set_rig(std::uint8_t rig) override {
    if (rig != 1 && rig != 2) refuse_rig_number(rig);
    rig_number = rig;
  }
  void set_freq(Vfo, std::uint32_t) override {}
  RigStatus get_state() override {
    in_get_state = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int before = rig_number;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return RigStatus{0, "connected", "SSB", static_cast<std::uint8_t>(before == rig_number ? before : 0)};
  }
  bool is_initialized() const override { return true; }
};

TEST(SharedRig, ExclusiveOperationsWaitForEachOther) {
  auto owned = std::make_unique<SlowRig>();
  SlowRig* slow = owned.get();
  SharedRig shared(std::move(owned));
  SharedRig other = shared;  // copies share one rig and one lock

  RigStatus seen;
  std::thread poller([&] { seen = shared.get_state(); });
  while (!slow->in_get_state) std::this_thread::yield();

  std::atomic<bool> set_done{false};
  std::thread setter([&] {
    other.set_rig(2);
    set_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(set_done) << "set_rig ran while get_state held the lock";
  slow->release = true;
  poller.join();
  setter.join();
  EXPECT_TRUE(set_done);
  EXPECT_EQ(seen.current_rig, 1) << "get_state saw a half-changed rig";
  EXPECT_EQ(slow->rig_number, 2);
}

TEST(SharedRig, RefusalReleasesTheLock) {
  SharedRig shared(std::make_unique<DummyRig>());
  EXPECT_THROW(shared.set_rig(3), RigError);
  // The lock is free again: both kinds of caller go on, from another thread too.
  std::thread t([&] {
    shared.set_rig(2);
    EXPECT_EQ(shared.get_state().current_rig, 2);
  });
  t.join();
  EXPECT_TRUE(shared.is_initialized());
  EXPECT_EQ(shared.rig_name(), "dummy");
}

}  // namespace
}  // namespace tunelink
