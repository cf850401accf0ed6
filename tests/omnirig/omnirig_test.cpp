// OmniRigConnection against the stand-in server, a separate process reached
// over its registered socket.
#include "omnirig/omnirig.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/rig_server_process.h"
#include "omnirig/counting_runtime.h"
#include "omnirig/recording_runtime.h"
#include "platform/automation/automation.h"

namespace tunelink {
namespace {

using testing::CountingRuntime;
using testing::LogCapture;
using testing::RecordingRuntime;
namespace am = automation;

// Both texts map to "disconnected", but only kNotResponding counts toward a reconnect. In "port
// not available in between", R, R, kNoPort, R, kNoPort, R, R reconnects at index 6, the fifth R.
const std::string kNotResponding = "Rig is not responding";
const std::string kNoPort = "Port is not available";

// Collects the messages logged under the OmniRig target and checks that each is an error with no
// structured fields, so tests compare one list of texts.
std::vector<std::string> omnirig_errors(const LogCapture& capture) {
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    if (event.target == "tunelink::omnirig") {
      EXPECT_EQ(event.level, log::Level::Error) << event.message;
      EXPECT_TRUE(event.fields.empty()) << event.message;
      messages.push_back(event.message);
    }
  }
  return messages;
}

// The failure's message and its causes, outermost first.
std::vector<std::string> failure_of(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const RigError& error) {
    return error_chain(error);
  }
  ADD_FAILURE() << "the operation did not fail";
  return {};
}

// statuses turns status texts into --status argument pairs for the server, one pair per text, in
// order.
class OmniRigTest : public testing::RigServerTest {
 protected:
  std::vector<std::string> statuses(const std::vector<std::string>& texts) {
    std::vector<std::string> args;
    for (const auto& text : texts) {
      args.push_back("--status");
      args.push_back(text);
    }
    return args;
  }
};

// A full round trip: one COM initialisation with flags 4 and no log on success. A poll of three
// properties costs two server calls each, and writes show up in the server's per-rig stats. At
// destruction all three objects are released and COM is uninitialised once.
TEST_F(OmniRigTest, ConnectsReadsAndWritesThroughTheServer) {
  start_server({"--freq", "7074000"});
  CountingRuntime runtime;
  LogCapture capture;
  {
    OmniRigConnection rig(runtime);
    EXPECT_FALSE(rig.is_initialized());
    EXPECT_EQ(rig.rig_name(), "omnirig");
    rig.init_rig();
    ASSERT_TRUE(rig.is_initialized());
    EXPECT_EQ(runtime.last_flags, 4u);
    EXPECT_TRUE(capture.events().empty()) << "nothing is logged on success";

    // Counting from here keeps init_rig's own calls out of the poll's count.
    unsigned before = server().count("calls");
    EXPECT_EQ(rig.get_state(), (RigStatus{7074000, "connected", "SSB", 1}));
    EXPECT_EQ(server().count("calls") - before, 6u) << "GetIDsOfNames and Invoke for three properties";

    rig.set_mode(Mode::CW);
    rig.set_freq(Vfo::A, 10'136'000);
    EXPECT_EQ(rig.get_state(), (RigStatus{10'136'000, "connected", "CW", 1}));

    // Rig 2 reports the server's starting 7074000 and SSB, because the writes above went to rig 1.
    rig.set_rig(2);
    EXPECT_EQ(rig.get_state(), (RigStatus{7074000, "connected", "SSB", 2}));
    rig.set_freq(Vfo::B, 3'573'000);
    auto stats = server().stats();
    EXPECT_EQ(stats["rig2.freqb"], "3573000");
    EXPECT_EQ(stats["rig2.freqa"], "7074000");
    EXPECT_EQ(stats["rig1.freqa"], "10136000");
    // The server stored the write to rig 2's VFO B, but get_state still reports FreqA.
    EXPECT_EQ(rig.get_state().freq, 7074000u) << "VFO B is not reported";
  }
  // The destructor released the engine and both rig objects, in that order.
  EXPECT_EQ(server().stats()["released"], "engine,rig1,rig2");
  EXPECT_EQ(runtime.initializations, 1);
  EXPECT_EQ(runtime.uninitializations, 1);
}

using Lines = std::vector<std::string>;

// The two calls of one property read, as the back end must make them.
Lines read_calls(const std::string& object, const std::string& property) {
  // Every property read is a name lookup followed by a get, in exactly the text that
  // RecordingRuntime records.
  return {object + " GetIDsOfNames " + property + " riid=null count=1 lcid=0x400",
          object + " get " + property + " riid=null lcid=0x400 args=[] named=[] result exception"};
}

// A write sends the value as a VT_I4, with -3 as its only named argument.
Lines write_calls(const std::string& object, const std::string& property, std::int32_t value) {
  return {object + " GetIDsOfNames " + property + " riid=null count=1 lcid=0x400",
          fmt::format("{} put {} riid=null lcid=0x400 args=[VT_I4 {}] named=[-3]", object, property, value)};
}

// Concatenates the line lists in argument order.
Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// kConnect is the class lookup and creation that every connect makes; kReleaseObjects is the order
// in which the three objects are let go.
const Lines kConnect = {"CLSIDFromProgID Omnirig.OmnirigX", "CoCreateInstance context=0x4 iid=IDispatch"};
const Lines kReleaseObjects = {"engine Release", "rig1 Release", "rig2 Release"};

// One poll reads FreqA, StatusStr and Mode, in that order.
Lines poll_calls(const std::string& object) {
  return joined({read_calls(object, "FreqA"), read_calls(object, "StatusStr"), read_calls(object, "Mode")});
}

// The transcript fixes the exact order and arguments of the automation calls. Each take() is
// compared only with the calls made since the previous one.
TEST_F(OmniRigTest, AutomationCallsInTheirOrderAndForm) {
  start_server();
  RecordingRuntime runtime;
  auto& transcript = *runtime.transcript;
  {
    OmniRigConnection rig(runtime);
    rig.init_rig();
    ASSERT_TRUE(rig.is_initialized());
    // init_rig initialises the thread, connects, then reads the Rig1 and Rig2 objects from the
    // engine.
    EXPECT_EQ(
        transcript.take(),
        joined(
            {{"CoInitializeEx 0x4"}, kConnect, read_calls("engine", "Rig1"), read_calls("engine", "Rig2")}));

    // Every poll looks each name up again.
    rig.get_state();
    rig.get_state();
    EXPECT_EQ(transcript.take(), joined({poll_calls("rig1"), poll_calls("rig1")}));

    // Only the Mode write to rig 1 reaches the transcript; set_rig(2) adds nothing.
    rig.set_mode(Mode::Data);
    rig.set_rig(2);
    EXPECT_EQ(transcript.take(), write_calls("rig1", "Mode", 0x08000000)) << "set_rig makes no call";
    // 2147483648 does not fit an int32, so it goes out as the same 32 bits read as signed,
    // -2147483648. The expected value is written as -2147483647 - 1 because the literal 2147483648
    // is not an int.
    rig.set_freq(Vfo::A, 2147483648u);
    rig.set_freq(Vfo::B, 7074000);
    EXPECT_EQ(transcript.take(),
              joined({write_calls("rig2", "FreqA", -2147483647 - 1), write_calls("rig2", "FreqB", 7074000)}));

    // Connecting again: the old objects go first, and the thread is not
    // initialised a second time.
    rig.init_rig();
    // A second init_rig releases the three old objects before connecting again, and no
    // CoInitializeEx appears.
    EXPECT_EQ(transcript.take(), joined({kReleaseObjects, kConnect, read_calls("engine", "Rig1"),
                                         read_calls("engine", "Rig2")}));
    // The selection of rig 2 survives the reconnect, so this poll goes to rig2.
    rig.get_state();
    EXPECT_EQ(transcript.take(), poll_calls("rig2"));
  }
  // Destruction releases the objects, then uninitialises the thread once.
  EXPECT_EQ(transcript.take(), joined({kReleaseObjects, {"CoUninitialize"}}));
}

// A creation that reports failure yet hands back an object: the object is released before COM is
// uninitialised, and exactly one error is logged.
TEST_F(OmniRigTest, CreationThatFailsWithItsObjectSetReleasesIt) {
  start_server();
  RecordingRuntime runtime;
  runtime.failed_creation = am::E_FAIL;
  LogCapture capture;
  OmniRigConnection rig(runtime);
  rig.init_rig();
  EXPECT_FALSE(rig.is_initialized());
  EXPECT_EQ(runtime.transcript->take(),
            joined({{"CoInitializeEx 0x4"}, kConnect, {"engine Release", "CoUninitialize"}}));
  EXPECT_EQ(omnirig_errors(capture),
            Lines{"Failed to create OmniRig instance: [0x80004005] Unspecified error"});
}

TEST_F(OmniRigTest, FailedPollsNeitherCountNorResetTheNotRespondingCount) {
  // Polls 3 to 5 read "StatusStr" and then fail on "Mode". Counted, they
  // would reconnect on poll 6; resetting the count, on poll 10.
  start_server(statuses(Lines(12, kNotResponding)));
  RecordingRuntime runtime;
  OmniRigConnection rig(runtime);
  rig.init_rig();
  ASSERT_TRUE(rig.is_initialized());
  for (int poll = 1; poll <= 8; ++poll) {
    SCOPED_TRACE(poll);
    // From poll 3 on, the next three reads of Mode fail, so polls 3 to 5 each fail with a message
    // and one cause.
    if (poll == 3) runtime.transcript->fail_reads("Mode", 3);
    if (poll >= 3 && poll <= 5) {
      EXPECT_EQ(failure_of([&] { rig.get_state(); }).size(), 2u);
    } else {
      EXPECT_EQ(rig.get_state().status, "disconnected");
    }
    EXPECT_EQ(server().count("creates"), poll < 8 ? 1u : 2u);
  }
  // StatusStr was still read on all eight polls, the failing ones included.
  EXPECT_EQ(server().count("StatusStr"), 8u);
}

// The fifth not-responding poll reconnects, but the class cannot be found. The connection is left
// unconnected, with one logged error.
TEST_F(OmniRigTest, AReconnectThatFailsLeavesItUnconnected) {
  start_server(statuses(Lines(5, kNotResponding)));
  RecordingRuntime runtime;
  LogCapture capture;
  OmniRigConnection rig(runtime);
  rig.init_rig();
  for (int poll = 1; poll <= 4; ++poll) rig.get_state();
  runtime.transcript->take();

  std::filesystem::remove_all(folder_ / "data");  // OmniRig was uninstalled meanwhile
  // The poll that triggered the failed reconnect still returns what it read.
  EXPECT_EQ(rig.get_state(), (RigStatus{14074000, "disconnected", "SSB", 1})) << "what the poll read";
  EXPECT_FALSE(rig.is_initialized());
  // The failed reconnect released the objects, looked up the class, failed and uninitialised COM;
  // nothing was created.
  EXPECT_EQ(
      runtime.transcript->take(),
      joined({poll_calls("rig1"), kReleaseObjects, {"CLSIDFromProgID Omnirig.OmnirigX", "CoUninitialize"}}));
  EXPECT_EQ(omnirig_errors(capture),
            Lines{"OmniRig is not installed or not registered: [0x800401f3] Invalid class string"});
  EXPECT_EQ(failure_of([&] { rig.get_state(); }), Lines{"OmniRig is not connected"});
  // set_rig works unconnected and, with the objects already released, records no calls.
  rig.set_rig(2);
  EXPECT_EQ(runtime.transcript->take(), Lines{}) << "nothing is left to release";
}

// Only the three exact texts are recognised. A change of case, spacing or punctuation, or an empty
// text, gives "unknown".
TEST_F(OmniRigTest, StatusTextsMatchExactly) {
  struct Case {
    std::string text;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"On-line", "connected"},  {kNotResponding, "disconnected"},
      {kNoPort, "disconnected"}, {"on-line", "unknown"},
      {"Online", "unknown"},     {"On-line ", "unknown"},
      {"ON-LINE", "unknown"},    {"Rig is not responding.", "unknown"},
      {"", "unknown"},           {"rig is not responding", "unknown"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  start_server(statuses(texts));
  OmniRigConnection rig;
  rig.init_rig();
  ASSERT_TRUE(rig.is_initialized());
  for (const auto& c : cases) EXPECT_EQ(rig.get_state().status, c.status) << '"' << c.text << '"';
}

// A reconnect comes on the fifth "Rig is not responding" poll since the last On-line or reconnect.
// Other texts in between neither count nor reset. In "other texts in between", the R polls at 0,
// 2, 4, 5 and 6 reconnect at 6.
TEST_F(OmniRigTest, FifthNotRespondingSinceOnLineReconnects) {
  struct Case {
    const char* name;
    std::vector<std::string> polls;
    int reconnect_at;  // index of the poll that reconnects, -1 for none
  };
  const std::string R = kNotResponding;
  const std::vector<Case> cases = {
      {"four then on-line", {R, R, R, R, "On-line", R, R, R, R, "On-line"}, -1},
      {"five in a row", {R, R, R, R, R, R}, 4},
      {"port not available in between", {R, R, kNoPort, R, kNoPort, R, R}, 6},
      {"other texts in between", {R, "Online", R, "", R, R, R}, 6},
      {"counting starts again after a reconnect", {R, R, R, R, R, R, R, R, R}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(statuses(c.polls));
    CountingRuntime runtime;
    OmniRigConnection rig(runtime);
    rig.init_rig();
    ASSERT_TRUE(rig.is_initialized());
    for (int i = 0; i < static_cast<int>(c.polls.size()); ++i) {
      RigStatus state = rig.get_state();
      // Creates stay at 1 for the first connect and become 2 from the reconnecting poll on.
      unsigned expected_creates = (c.reconnect_at >= 0 && i >= c.reconnect_at) ? 2 : 1;
      EXPECT_EQ(server().count("creates"), expected_creates) << "after poll " << i;
      // The reconnecting poll returns the status it read before reconnecting, and by then the old
      // objects have all been released.
      if (i == c.reconnect_at) {
        EXPECT_EQ(state.status, "disconnected") << "the reconnecting poll reports what it read";
        EXPECT_EQ(server().stats()["released"], "engine,rig1,rig2");
      }
    }
    EXPECT_TRUE(rig.is_initialized());
    EXPECT_EQ(runtime.initializations, 1) << "a reconnect keeps the COM initialisation";
  }
}

TEST_F(OmniRigTest, FailedReadsLeaveTheCounterAlone) {
  // "StatusStr" is read, then "Mode" fails: the poll must not count.
  start_server({"--status", kNotResponding, "--wrong-kind", "Mode"});
  OmniRigConnection rig;
  rig.init_rig();
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(failure_of([&] { rig.get_state(); }), std::vector<std::string>{"Unknown variant"});
  EXPECT_EQ(server().count("creates"), 1u);
  EXPECT_EQ(server().count("StatusStr"), 6u);
}

// Only the single values listed map to a name. Combined flags, zero, the top bit or any extra bit
// give "Unknown".
TEST_F(OmniRigTest, ModeValuesMapByExactValue) {
  struct Case {
    std::uint32_t value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0x00800000, "CW"},      {0x01000000, "CW"},   {0x02000000, "SSB"},     {0x04000000, "SSB"},
      {0x08000000, "DIGI"},    {0x10000000, "DIGI"}, {0x20000000, "AM"},      {0x40000000, "FM"},
      {0x02800000, "Unknown"}, {0, "Unknown"},       {0x80000000, "Unknown"}, {0x00800001, "Unknown"},
  };
  start_server();
  OmniRigConnection rig;
  rig.init_rig();
  ASSERT_TRUE(rig.is_initialized());
  for (const auto& c : cases) {
    // The server command sets the mode that the next read returns.
    ASSERT_EQ(server().command("mode " + std::to_string(c.value)), "ok");
    EXPECT_EQ(rig.get_state().mode, c.text) << std::hex << c.value;
  }
}

// set_mode writes each Mode's table value to the selected rig's Mode property. The server starts
// at 0x20000000, which no case writes, so every stored value comes from a write.
TEST_F(OmniRigTest, SetModeWritesTheTableValueToTheSelectedRig) {
  struct Case {
    Mode mode;
    const char* value;
  };
  const std::vector<Case> cases = {{Mode::CW, "0x00800000"},
                                   {Mode::USB, "0x02000000"},
                                   {Mode::LSB, "0x04000000"},
                                   {Mode::Data, "0x08000000"}};
  start_server({"--mode", "0x20000000"});
  OmniRigConnection rig;
  rig.init_rig();
  for (std::uint8_t selected : {1, 2}) {
    rig.set_rig(selected);
    for (const auto& c : cases) {
      rig.set_mode(c.mode);
      auto stats = server().stats();
      EXPECT_EQ(stats[fmt::format("rig{}.mode", selected)], c.value) << mode_name(c.mode);
    }
  }
  // Two rigs times four modes makes 8 Mode accesses, all of them writes: set_mode reads nothing
  // first.
  EXPECT_EQ(server().count("Mode"), 8u) << "one write each, nothing read";
}

// Values above 2147483647 travel as the same 32 bits sent as signed, as the transcript test shows
// for 2147483648. The server stats still show the unsigned decimal, and get_state returns the
// original number.
TEST_F(OmniRigTest, FrequenciesTravelAsTheir32Bits) {
  start_server();
  OmniRigConnection rig;
  rig.init_rig();
  for (std::uint32_t hz : {2147483648u, 4294967295u, 0u, 2147483647u, 14074000u}) {
    rig.set_freq(Vfo::A, hz);
    EXPECT_EQ(server().stats()["rig1.freqa"], std::to_string(hz));
    EXPECT_EQ(rig.get_state().freq, hz);
  }
}

// A second init_rig releases the first three objects and creates new ones without initialising COM
// again. Rig1 and Rig2 are each read twice, and the selected rig stays 2.
TEST_F(OmniRigTest, SecondInitRigMakesNewObjectsUnderTheSameInitialisation) {
  start_server();
  CountingRuntime runtime;
  {
    OmniRigConnection rig(runtime);
    rig.init_rig();
    rig.set_rig(2);
    rig.init_rig();
    ASSERT_TRUE(rig.is_initialized());
    EXPECT_EQ(runtime.initializations, 1);
    EXPECT_EQ(runtime.uninitializations, 0);
    EXPECT_EQ(runtime.creations, 2);
    auto stats = server().stats();
    EXPECT_EQ(stats["creates"], "2");
    EXPECT_EQ(stats["released"], "engine,rig1,rig2");
    EXPECT_EQ(stats["Rig1"], "2");
    EXPECT_EQ(stats["Rig2"], "2");
    EXPECT_EQ(rig.get_state().current_rig, 2) << "the selected rig survives";
  }
  // Destruction releases the second set and uninitialises once.
  EXPECT_EQ(server().stats()["released"], "engine,rig1,rig2,engine,rig1,rig2");
  EXPECT_EQ(runtime.uninitializations, 1);
}

// Each way init_rig can fail logs exactly one error, leaves the connection unconnected and ends
// its COM initialisation, so the next init_rig initialises afresh.
TEST_F(OmniRigTest, InitRigFailuresLogOneErrorAndLeaveItUnconnected) {
  struct Case {
    const char* name;
    bool server;  // a running, registered server
    bool registered;
    std::vector<std::string> args;
    std::string error;
    std::string released;  // by the server, after two attempts
  };
  const std::vector<Case> cases = {
      {"not registered",
       false,
       false,
       {},
       "OmniRig is not installed or not registered: [0x800401f3] Invalid class string",
       ""},
      {"registered, not running",
       false,
       true,
       {},
       "Failed to create OmniRig instance: [0x80080005] Server execution failed",
       ""},
      {"Rig1 fails",
       true,
       true,
       {"--fail", "Rig1=No rig"},
       "Failed to get OmniRig rig objects: Failed to read OmniRig property \"Rig1\": OmniRig: No rig",
       "engine,engine"},
      {"Rig2 fails with a code",
       true,
       true,
       {"--fail-code", "Rig2=0x80020003"},
       "Failed to get OmniRig rig objects: Failed to read OmniRig property \"Rig2\": [0x80020003] Member not "
       "found.",
       "engine,rig1,engine,rig1"},
      {"Rig2 is no object",
       true,
       true,
       {"--wrong-kind", "Rig2"},
       "Failed to get OmniRig rig objects: Unknown variant",
       "engine,rig1,engine,rig1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no server and no registration data. start_server registers, and a case
    // that wants no running server then stops it.
    stop_server();
    std::filesystem::remove_all(folder_ / "data");
    if (c.registered) start_server(c.args);
    if (!c.server) stop_server();
    CountingRuntime runtime;
    LogCapture capture;
    {
      OmniRigConnection rig(runtime);
      rig.init_rig();
      EXPECT_FALSE(rig.is_initialized());
      EXPECT_EQ(omnirig_errors(capture), std::vector<std::string>{c.error});
      EXPECT_EQ(runtime.uninitializations, 1) << "the COM initialisation ends with the failure";
      // Unconnected, get_state fails with a single message and no cause.
      EXPECT_EQ(failure_of([&] { rig.get_state(); }).size(), 1u);
      // A later init_rig starts from scratch.
      rig.init_rig();
      EXPECT_EQ(runtime.initializations, 2);
    }
    // Each of the two failed init_rig calls uninitialised once.
    EXPECT_EQ(runtime.uninitializations, 2);
    if (c.server) {
      // Each attempt released the engine and any rig object it had obtained before the failure, so
      // two attempts list them twice.
      EXPECT_EQ(server().stats()["released"], c.released);
    }
  }
}

// Decides which CoInitializeEx results let init_rig go on, and how many uninitialisations follow.
// S_OK and S_FALSE go on and are matched by one CoUninitialize, and RPC_E_CHANGED_MODE goes on
// without one. Other failures stop before the class lookup with one error.
TEST_F(OmniRigTest, ComInitialisationResults) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> thread_model;  // the thread was initialised before, with these flags
    std::optional<am::HRESULT> forced;          // a result the layer cannot be made to give
    am::HRESULT result;
    bool goes_on;
    int uninitializations;  // by the connection, when it is destroyed
    std::string error;
  };
  const std::vector<Case> cases = {
      {"first on the thread", std::nullopt, std::nullopt, am::S_OK, true, 1, ""},
      {"thread already in the apartment", am::COINIT_MULTITHREADED, std::nullopt, am::S_FALSE, true, 1, ""},
      {"thread in another model", am::COINIT_APARTMENTTHREADED, std::nullopt, am::RPC_E_CHANGED_MODE, true, 0,
       ""},
      {"out of memory", std::nullopt, am::E_OUTOFMEMORY, am::E_OUTOFMEMORY, false, 0,
       "Failed to initialize COM: [0x8007000e] Not enough memory resources are available to complete this "
       "operation."},
      {"refused", std::nullopt, am::E_INVALIDARG, am::E_INVALIDARG, false, 0,
       "Failed to initialize COM: [0x80070057] The parameter is incorrect."},
  };
  start_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh thread for each case: initialisation is counted per thread.
    std::thread([&] {
      // The thread is put into a model first, to see how the connection treats an initialisation
      // made earlier.
      if (c.thread_model) {
        ASSERT_TRUE(am::SUCCEEDED(am::CoInitializeEx(nullptr, *c.thread_model)));
      }
      CountingRuntime runtime;
      runtime.forced_init_result = c.forced;
      LogCapture capture;
      {
        OmniRigConnection rig(runtime);
        rig.init_rig();
        EXPECT_EQ(runtime.last_result, c.result);
        EXPECT_EQ(rig.is_initialized(), c.goes_on);
        // The class lookup happens only when initialisation let init_rig go on.
        EXPECT_EQ(runtime.clsid_lookups, c.goes_on ? 1 : 0);
        EXPECT_EQ(omnirig_errors(capture),
                  c.error.empty() ? std::vector<std::string>{} : std::vector{c.error});
        if (c.goes_on) {
          EXPECT_EQ(rig.get_state().status, "connected");
        }
      }
      // Counted after the connection is destroyed, so its destructor's call is included.
      EXPECT_EQ(runtime.uninitializations, c.uninitializations);
      if (c.thread_model) {
        // The thread's own initialisation is still there, and still its model.
        am::HRESULT again = am::CoInitializeEx(nullptr, *c.thread_model);
        // S_FALSE shows the thread is still initialised in the same model. The two CoUninitialize
        // calls match this call and the one made at the start of the thread.
        EXPECT_EQ(again, am::S_FALSE);
        am::CoUninitialize();
        am::CoUninitialize();
      }
    }).join();
  }
}

// set_rig checks its number and stores the selection without a connection; the other operations
// fail with "not connected". None of them reaches the server, and the selection made beforehand
// holds after init_rig.
TEST_F(OmniRigTest, SetRigNeedsNoConnectionButTheOtherCallsDo) {
  start_server();
  OmniRigConnection rig;
  rig.set_rig(2);
  for (auto operation :
       std::vector<std::function<void()>>{[&] { rig.get_state(); }, [&] { rig.set_mode(Mode::CW); },
                                          [&] { rig.set_freq(Vfo::A, 7074000); }}) {
    EXPECT_EQ(failure_of(operation), std::vector<std::string>{"OmniRig is not connected"});
  }
  EXPECT_EQ(failure_of([&] { rig.set_rig(3); }), std::vector<std::string>{"Invalid rig: 3"});
  EXPECT_EQ(failure_of([&] { rig.set_rig(0); }), std::vector<std::string>{"Invalid rig: 0"});
  EXPECT_EQ(server().count("calls"), 0u);
  rig.init_rig();
  EXPECT_EQ(rig.get_state().current_rig, 2);
}

// A failing property read or write fails only that operation. The same failure comes back on
// retry, the SharedRig lock is free again, and another thread's calls still work.
TEST_F(OmniRigTest, PropertyFailuresFailTheOneOperation) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(SharedRig&)> operation;
    std::vector<std::string> failure;
  };
  auto poll = [](SharedRig& rig) { rig.get_state(); };
  const std::vector<Case> cases = {
      {{"--fail", "StatusStr=Rig 1 is busy"},
       poll,
       {"Failed to read OmniRig property \"StatusStr\"", "OmniRig: Rig 1 is busy"}},
      {{"--fail-code", "FreqA=0x80020003"},
       poll,
       {"Failed to read OmniRig property \"FreqA\"", "[0x80020003] Member not found."}},
      {{"--fail-code", "Mode=0x80041234"},
       poll,
       {"Failed to read OmniRig property \"Mode\"",
        "[0x80041234] (The system cannot format this message error.)"}},
      {{"--wrong-kind", "FreqA"}, poll, {"Unknown variant"}},
      {{"--wrong-kind", "Mode"}, poll, {"Unknown variant"}},
      {{"--wrong-kind", "StatusStr"}, poll, {"Unknown variant"}},
      {{"--fail", "FreqA=Read only"},
       [](SharedRig& rig) { rig.set_freq(Vfo::A, 1); },
       {"Failed to write OmniRig property \"FreqA\"", "OmniRig: Read only"}},
      {{"--fail-code", "Mode=0x80020005"},
       [](SharedRig& rig) { rig.set_mode(Mode::USB); },
       {"Failed to write OmniRig property \"Mode\"", "[0x80020005] Type mismatch."}},
  };
  for (const auto& c : cases) {
    // args[1] holds the property and the failure, which names the case.
    SCOPED_TRACE(c.args[1]);
    start_server(c.args);
    // Each case gets a fresh server and a fresh SharedRig owning a new connection.
    SharedRig shared(std::make_unique<OmniRigConnection>());
    shared.init_rig();
    ASSERT_TRUE(shared.is_initialized());
    EXPECT_EQ(failure_of([&] { c.operation(shared); }), c.failure);
    EXPECT_EQ(failure_of([&] { c.operation(shared); }), c.failure) << "the failure does not stick";

    // The lock was released: another thread, one that never initialised,
    // gets the rig at once and its calls work.
    std::thread other([&] {
      // This thread never called init_rig; the stats below show that its write to rig 2's FreqB
      // arrived.
      shared.set_rig(2);
      shared.set_freq(Vfo::B, 7'000'000);
      EXPECT_EQ(shared.rig_name(), "omnirig");
    });
    other.join();
    EXPECT_EQ(server().stats()["rig2.freqb"], "7000000");
    EXPECT_TRUE(shared.is_initialized());
  }
}

// The server exits either mid-call or between calls. The poll then fails with the RPC error as its
// cause, every later call fails at once with the disconnected error, and set_rig, rig_name and
// is_initialized keep working.
TEST_F(OmniRigTest, ServerThatVanishesFailsTheCallsWithoutWaiting) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool kill_before_poll;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"exits in the middle of a call",
       {"--exit-on", "StatusStr"},
       false,
       "[0x800706ba] The RPC server is unavailable."},
      {"ended between calls", {}, true, "[0x800706ba] The RPC server is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.args);
    SharedRig shared(std::make_unique<OmniRigConnection>());
    shared.init_rig();
    ASSERT_TRUE(shared.is_initialized());
    if (c.kill_before_poll) stop_server();
    auto failure = failure_of([&] { shared.get_state(); });
    // A message plus one cause, and the cause is the RPC error in both cases.
    ASSERT_EQ(failure.size(), 2u);
    EXPECT_EQ(failure[1], c.cause);
    // The connection knows it is gone; later calls fail at once.
    EXPECT_EQ(failure_of([&] { shared.set_mode(Mode::CW); }).back(),
              "[0x80010108] The object invoked has disconnected from its clients.");
    shared.set_rig(2);
    EXPECT_EQ(shared.rig_name(), "omnirig");
    EXPECT_TRUE(shared.is_initialized()) << "only init_rig changes the outcome";
  }
}

TEST_F(OmniRigTest, TheServerStartsFromItsRegistration) {
  // A registration with a start command: nothing listens until
  // CoCreateInstance starts the server; it ends when its client lets go.
  auto registered = std::system((rigserver_path().string() + " --register --socket " + socket_path_.string() +
                                 " --freq 3573000 > /dev/null")
                                    .c_str());
  // Registering exits with 0 and creates no socket, so no server is running before init_rig.
  ASSERT_EQ(registered, 0);
  ASSERT_FALSE(std::filesystem::exists(socket_path_));
  OmniRigConnection rig;
  rig.init_rig();
  ASSERT_TRUE(rig.is_initialized());
  EXPECT_EQ(rig.get_state(), (RigStatus{3573000, "connected", "SSB", 1}));
}

TEST_F(OmniRigTest, OnDemandServerSurvivesEveryReconnect) {
  // The server ends when its last client lets go, which is what a reconnect
  // does just before it creates the new engine: each one must still get a
  // working server, the old one on its way out or a fresh one.
  auto registered = std::system((rigserver_path().string() + " --register --socket " + socket_path_.string() +
                                 " --status '" + kNotResponding + "' > /dev/null")
                                    .c_str());
  // Every poll reads "Rig is not responding", so every fifth poll reconnects: 40 polls make 8
  // reconnects, and each must find a server.
  ASSERT_EQ(registered, 0);
  LogCapture capture;
  {
    OmniRigConnection rig;
    rig.init_rig();
    ASSERT_TRUE(rig.is_initialized());
    for (int poll = 1; poll <= 40; ++poll) {
      SCOPED_TRACE(poll);
      EXPECT_EQ(rig.get_state(), (RigStatus{14074000, "disconnected", "SSB", 1}));
      ASSERT_TRUE(rig.is_initialized()) << "the reconnect after every fifth poll succeeds";
    }
  }
  // None of the reconnects logged an error.
  EXPECT_EQ(omnirig_errors(capture), Lines{});
  // Let go of, the last server ends and takes its socket along.
  for (int wait = 0; wait < 500 && std::filesystem::exists(socket_path_); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Once the connection is destroyed, the last server exits and removes its socket. The loop above
  // allows it up to 500 × 10 ms, about 5 s.
  EXPECT_FALSE(std::filesystem::exists(socket_path_));
}

// A fake clock drives the retry interval of 3 s. init_rig runs at 0 and the server stops. Polls at
// 0.5 and 1 s fail from the dead objects, the poll at 3 s makes one logged attempt, and polls up
// to 5.9 s try nothing. The poll at 6 s connects again.
TEST_F(OmniRigTest, ServerThatEndsIsConnectedAgainAtMostOncePerInterval) {
  using namespace std::chrono_literals;
  start_server({"--freq", "3573000"});
  std::chrono::steady_clock::time_point now{};
  LogCapture capture;
  // The clock returns the test's now, so time moves only when the test adds to it.
  OmniRigConnection rig(am::system_runtime(), [&] { return now; });
  rig.init_rig();
  ASSERT_TRUE(rig.is_initialized());
  stop_server();

  // Advances the fake clock by step, then polls and returns the failure chain.
  auto poll_after = [&](std::chrono::milliseconds step) {
    now += step;
    return failure_of([&] { rig.get_state(); });
  };
  // The first poll after the server stopped fails with the RPC error, and from then on the
  // connection treats the objects as gone.
  EXPECT_EQ(poll_after(500ms).back(), "[0x800706ba] The RPC server is unavailable.");
  EXPECT_EQ(poll_after(500ms).back(), "[0x80010108] The object invoked has disconnected from its clients.")
      << "within the interval of the first init_rig nothing is tried";
  EXPECT_EQ(omnirig_errors(capture), Lines{});

  // At 3000 ms, 3 s after init_rig, one connect is attempted; it fails and logs once.
  EXPECT_EQ(poll_after(2000ms), Lines{"OmniRig is not connected"}) << "the interval has passed: one attempt";
  const Lines one_attempt{"Failed to create OmniRig instance: [0x80080005] Server execution failed"};
  EXPECT_EQ(omnirig_errors(capture), one_attempt);
  // Polls at 3.5 to 5.5 s make no attempt and log nothing.
  for (int poll = 0; poll < 5; ++poll) EXPECT_EQ(poll_after(500ms), Lines{"OmniRig is not connected"});
  EXPECT_EQ(omnirig_errors(capture), one_attempt) << "one ERROR for each attempt, not for each poll";
  EXPECT_FALSE(rig.is_initialized());

  start_server({"--freq", "3573000"});
  // The server is back, but at 5.9 s the interval since the attempt at 3 s has not passed, so
  // nothing is tried.
  EXPECT_EQ(poll_after(400ms), Lines{"OmniRig is not connected"}) << "2.9 s since the attempt";
  // At 6.0 s, 3 s after the attempt, the poll reconnects and succeeds without logging.
  now += 100ms;
  EXPECT_EQ(rig.get_state(), (RigStatus{3573000, "connected", "SSB", 1}));
  EXPECT_TRUE(rig.is_initialized());
  EXPECT_EQ(omnirig_errors(capture), one_attempt);
}

}  // namespace
}  // namespace tunelink
