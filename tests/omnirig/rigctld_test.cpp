// rigserver's rigctld back end, driven through OmniRigConnection, against a
// scripted rigctld in this process: the commands it is sent, the answers it
// maps, and answers that are broken, late or missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "fixtures/rig_server_process.h"
#include "omnirig/omnirig.h"

namespace tunelink {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// What the scripted rigctld does with one command line.
struct Answer {
  std::string bytes;   // sent as they are
  bool close = false;  // then the connection is closed
  bool stall = false;  // then nothing more is answered on the connection
};

// A rigctld on a port the system chose: answers the connection check itself
// and each other command line with `answer` (an empty Answer sends nothing).
class FakeRigctld {
 public:
  // vfo_mode_ picks the answer to \chk_vfo: "1" in VFO mode, otherwise "ChkVFO: 0".
  explicit FakeRigctld(bool vfo_mode = false) : vfo_mode_(vfo_mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed port lets the system pick a port, and getsockname reads it back into port_.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw Error("the scripted rigctld cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, once the listener is bound and listening.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRigctld() {
    // Both loops see stop_ within their 20 ms poll timeout; join waits for the thread, and the
    // listener is closed only after it has ended.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // The new script applies from the next command line, since serve reads answer_ under the same
  // mutex.
  void script(std::function<Answer(const std::string&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  Lines commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  Lines take_commands() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
  }
  // Counts accepted connections, so a test can check that rigserver kept a single one.
  int connections() const { return connections_; }

  // A rigctld that knows the commands rigserver sends.
  static Answer plain(const std::string& line, const std::string& freq = "14074000",
                      const std::string& mode = "USB") {
    // Answers by prefix: plain("+f") with the defaults gives "get_freq:\nFrequency: 14074000\nRPRT
    // 0\n", and any unknown command gives RPRT -11.
    if (line.starts_with("+f")) return {"get_freq:\nFrequency: " + freq + "\nRPRT 0\n"};
    if (line.starts_with("+m")) return {"get_mode:\nMode: " + mode + "\nPassband: 2400\nRPRT 0\n"};
    if (line.starts_with("+F")) return {"set_freq:\nRPRT 0\n"};
    if (line.starts_with("+M")) return {"set_mode:\nRPRT 0\n"};
    return {"RPRT -11\n"};
  }

 private:
  void run() {
    // Connections are served one at a time; a second one waits in the backlog until serve returns.
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::string pending;
    bool stalled = false;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The timeout makes stop_ be checked every 20 ms even while the client is idle.
      if (::poll(&p, 1, 20) <= 0) continue;
      char chunk[512];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A closed connection or a receive error sends the loop back to accepting.
      if (n <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(n));
      // Handles every complete line in the buffer, while a partial line stays in pending until its
      // newline arrives.
      for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        Answer answer;
        // After a stall, lines are still read but dropped unrecorded, so the client meets silence
        // on a connection that stays open.
        if (stalled) continue;
        // The VFO checks are answered here, without recording or scripting, so commands() holds
        // only the back end's own commands.
        if (line == "\\chk_vfo") {
          answer.bytes = vfo_mode_ ? "1\n" : "ChkVFO: 0\n";
        } else if (line == "+\\get_vfo") {
          answer.bytes = "get_vfo:\nVFO: VFOA\nRPRT 0\n";
        } else {
          std::lock_guard lock(mutex_);
          commands_.push_back(line);
          answer = answer_ ? answer_(line) : plain(line);
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        if (!answer.bytes.empty()) ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
        if (answer.close) return;
        // The stall takes effect after this answer's bytes have been sent, so a partial answer
        // still goes out.
        stalled = answer.stall;
      }
    }
  }

  bool vfo_mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::function<Answer(const std::string&)> answer_;
  Lines commands_;
  std::thread thread_;
};

// The failure's innermost cause.
std::string failure_of(const std::function<void()>& operation) {
  // Only a RigError is caught, and any other exception passes through; when nothing is thrown, the
  // test fails and "" is returned.
  try {
    operation();
  } catch (const RigError& error) {
    return error_chain(error).back();
  }
  ADD_FAILURE() << "the operation did not fail";
  return {};
}

class RigctldBackend : public testing::RigServerTest {
 protected:
  OmniRigConnection& connect(FakeRigctld& rigctld) {
    // start_server replaces any earlier server, so every call gets a fresh rigserver pointed at
    // this rigctld.
    start_server({"--rigctld", rigctld.endpoint()});
    rig_ = std::make_unique<OmniRigConnection>();
    rig_->init_rig();
    EXPECT_TRUE(rig_->is_initialized());
    return *rig_;
  }
  void TearDown() override {
    // The connection is dropped before the base TearDown stops the server.
    rig_.reset();
    RigServerTest::TearDown();
  }
  std::unique_ptr<OmniRigConnection> rig_;
};

TEST_F(RigctldBackend, CommandsAndValuesInBothVfoForms) {
  struct Case {
    bool vfo_mode;
    Lines poll, set_data, set_cw_and_freq;
  };
  // Without VFO mode, commands name no VFO; in VFO mode each names VFOA. Data maps to PKTUSB and
  // CW to CW, each sent with passband 0.
  const std::vector<Case> cases = {
      {false, {"+f", "+m"}, {"+M PKTUSB 0"}, {"+M CW 0", "+F 7074000"}},
      {true, {"+f VFOA", "+m VFOA"}, {"+M VFOA PKTUSB 0"}, {"+M VFOA CW 0", "+F VFOA 7074000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vfo_mode ? "vfo mode" : "current VFO");
    FakeRigctld rigctld(c.vfo_mode);
    auto& rig = connect(rigctld);
    // plain answers 14074000 and USB, which reads back as SSB on rig 1.
    EXPECT_EQ(rig.get_state(), (RigStatus{14074000, "connected", "SSB", 1}));
    EXPECT_EQ(rigctld.take_commands(), c.poll) << "the status comes with the frequency read, not a command";
    rig.set_mode(Mode::Data);
    EXPECT_EQ(rigctld.take_commands(), c.set_data);
    rig.set_mode(Mode::CW);
    rig.set_freq(Vfo::A, 7'074'000);
    EXPECT_EQ(rigctld.take_commands(), c.set_cw_and_freq);
    // VFO B works only in VFO mode; otherwise it fails before anything is sent.
    if (c.vfo_mode) {
      rig.set_freq(Vfo::B, 3'573'000);
      EXPECT_EQ(rigctld.take_commands(), Lines{"+F VFOB 3573000"});
    } else {
      EXPECT_EQ(
          failure_of([&] { rig.set_freq(Vfo::B, 3'573'000); }),
          "rigserver: VFO B needs rigctld at " + rigctld.endpoint() + " to run in VFO mode (rigctld --vfo)");
      EXPECT_EQ(rigctld.take_commands(), Lines{});
    }
    // Rig 2 has no rigctld, so it reads as disconnected with zero and Unknown, and the connection
    // count stays at one.
    rig.set_rig(2);
    EXPECT_EQ(rig.get_state(), (RigStatus{0, "disconnected", "Unknown", 2})) << "no second rigctld";
    EXPECT_EQ(rigctld.connections(), 1) << "one connection for everything";
    // The connection and server end here, before this case's rigctld is destroyed at the end of
    // the loop body.
    rig_.reset();
    stop_server();
  }
}

TEST_F(RigctldBackend, ModesMapToOmniRigValues) {
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"USB", "SSB"},     {"LSB", "SSB"},     {"CW", "CW"},       {"CWR", "CW"},
      {"PKTUSB", "DIGI"}, {"PKTLSB", "DIGI"}, {"RTTY", "DIGI"},   {"RTTYR", "DIGI"},
      {"AM", "AM"},       {"FM", "FM"},       {"DSB", "Unknown"}, {"ECSSUSB", "Unknown"},
  };
  FakeRigctld rigctld;
  auto& rig = connect(rigctld);
  for (const auto& [token, text] : modes) {
    rigctld.script(
        [token = token](const std::string& line) { return FakeRigctld::plain(line, "7074000", token); });
    EXPECT_EQ(rig.get_state().mode, text) << token;
  }
}

TEST_F(RigctldBackend, BrokenAnswersFailOneAccessAndServingGoesOn) {
  struct Case {
    const char* name;
    Answer to_get_freq;
    std::string cause;
  };
  const std::string at = "rigserver: rigctld at ";
  // Each Answer is {bytes, close, stall}; the endless line has 4000 bytes and no newline, and then
  // stalls.
  const std::vector<Case> cases = {
      {"not a number",
       {"get_freq:\nFrequency: abc\nRPRT 0\n"},
       "answered get_freq with \"abc\", which is not a frequency"},
      {"no value", {"get_freq:\nRPRT 0\n"}, "answered get_freq with \"\", which is not a frequency"},
      {"bad end marker",
       {"get_freq:\nFrequency: 1\nRPRT zero\n"},
       "answered get_freq with \"RPRT zero\", which does not parse"},
      {"stops mid-line",
       {"get_freq:\nFrequen", false, true},
       "stopped in the middle of its answer to get_freq"},
      {"closes mid-answer",
       {"get_freq:\nFrequency: 14", true},
       "closed the connection in the middle of its answer to get_freq"},
      {"closes without answering", {"", true}, "closed the connection without answering get_freq"},
      {"endless line",
       {std::string(4000, 'x'), false, true},
       "sent a line too long for an answer to get_freq"},
      {"rigctld's own error", {"get_freq:\nRPRT -11\n"}, "could not get_freq: error -11 (not available)"},
  };
  FakeRigctld rigctld;
  auto& rig = connect(rigctld);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script refers to c by reference, and it is replaced at the end of the pass before c
    // changes.
    rigctld.script([&](const std::string& line) {
      return line.starts_with("+f") ? c.to_get_freq : FakeRigctld::plain(line);
    });
    // Every cause follows "rigserver: rigctld at ", the endpoint and a space.
    EXPECT_EQ(failure_of([&] { rig.get_state(); }), at + rigctld.endpoint() + " " + c.cause);
    rigctld.script([](const std::string& line) { return FakeRigctld::plain(line); });
    // After plain answers return, the very next poll must succeed, so one broken answer fails only
    // that one access.
    EXPECT_EQ(rig.get_state(), (RigStatus{14074000, "connected", "SSB", 1})) << "the next poll is served";
  }
}

TEST_F(RigctldBackend, SilenceOrARigctldTimeOutIsNotResponding) {
  struct Case {
    const char* name;
    Answer to_get_freq;
  };
  const std::vector<Case> cases = {
      {"rigctld reports a time-out", {"get_freq:\nRPRT -5\n"}},
      {"no answer within the limit", {"", false, true}},
  };
  FakeRigctld rigctld;
  auto& rig = connect(rigctld);
  // Each case raises the frequency by 1000, to 7001000 and then 7002000, so recovery shows up as a
  // new value.
  std::uint32_t recovered_freq = 7'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigStatus before = rig.get_state();
    ASSERT_EQ(before.status, "connected");
    rigctld.script([&](const std::string& line) {
      return line.starts_with("+f") ? c.to_get_freq : FakeRigctld::plain(line);
    });
    auto started = std::chrono::steady_clock::now();
    // After the failure, the poll keeps the last frequency and mode it read, with the status set
    // to disconnected.
    EXPECT_EQ(rig.get_state(), (RigStatus{before.freq, "disconnected", "SSB", 1}))
        << "the last values it gave";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "every wait is bounded";
    recovered_freq += 1000;
    rigctld.script(
        [&](const std::string& line) { return FakeRigctld::plain(line, std::to_string(recovered_freq)); });
    RigStatus state;
    // Polls up to 200 times, 50 ms apart (about 10 s), because recovery may take several polls.
    for (int poll = 0; poll < 200 && (state = rig.get_state()).status != "connected"; ++poll)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state, (RigStatus{recovered_freq, "connected", "SSB", 1}));
  }
}

TEST_F(RigctldBackend, UnreachableRigctldIsPortNotAvailable) {
  std::string endpoint;
  {
    // The scripted rigctld is made and destroyed again, so its endpoint has nothing listening
    // behind it.
    FakeRigctld gone;
    endpoint = gone.endpoint();
  }
  start_server({"--rigctld", endpoint});
  OmniRigConnection rig;
  rig.init_rig();
  ASSERT_TRUE(rig.is_initialized());
  // With no value ever read, the state is zero frequency and Unknown mode on rig 1.
  EXPECT_EQ(rig.get_state(), (RigStatus{0, "disconnected", "Unknown", 1}));
  EXPECT_EQ(failure_of([&] { rig.set_freq(Vfo::A, 7'074'000); }),
            "rigserver: rigctld at " + endpoint + " cannot be reached");
}

}  // namespace
}  // namespace tunelink
