// Rigs served from Hamlib's rigctld: "Rig1" and "Rig2" each backed by one
// rigctld reached over TCP, spoken to in its extended response protocol
// (every answer ends with "RPRT n"), one connection per rigctld.
//
//   "FreqA", "FreqB"  get_freq / set_freq ("f", "F") of VFO A / VFO B
//   "Mode"            get_mode / set_mode ("m", "M") as OmniRig mode values
//   "StatusStr"       "On-line" while rigctld answers, "Rig is not responding"
//                     when it does not answer in time or reports a time-out,
//                     "Port is not available" while it cannot be reached
//
// A rigctld started with --vfo takes the VFO in every command, so both VFOs
// are served; without it, its current VFO stands for VFO A, and "FreqB"
// fails. While rigctld is unreachable or not responding, reads answer the
// last values it gave, so a client still sees the status. A read of VFO A's
// frequency asks for the mode in the same write, and a "Mode" read right
// after takes that answer: a poll costs one round trip to rigctld.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/automation/server.h"

namespace tunelink::rigserver {

struct Endpoint {
  std::string host;
  std::string port;
  std::string text() const;
};

// "HOST:PORT" or "[IPv6]:PORT"; throws Error for anything else.
Endpoint parse_endpoint(const std::string& text);

struct LinkTimes {
  std::chrono::milliseconds connect{1000};  // to set up the TCP connection
  std::chrono::milliseconds reply{3000};    // for rigctld's whole answer to one command
  std::chrono::milliseconds pause{1000};    // no new try this soon after a failure
};

// The failure of one access, with the text a client sees.
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RigctldLink {
 public:
  explicit RigctldLink(Endpoint endpoint, LinkTimes times = {});
  ~RigctldLink();
  RigctldLink(const RigctldLink&) = delete;
  RigctldLink& operator=(const RigctldLink&) = delete;

  // Reads and writes throw LinkError when the access fails.
  std::int32_t read_freq(bool vfo_a);
  std::int32_t read_mode();
  void write_freq(bool vfo_a, std::uint32_t hz);
  void write_mode(std::int32_t value);
  std::string status_text();

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  enum class Health { Unknown, OnLine, NotResponding, NoPort };
  enum class Outcome { Answered, NotResponding, Unreachable };
  using Clock = std::chrono::steady_clock;

  // One command and its answer's "Key: value" values, in order. Throws
  // LinkError for an answer that fails the access.
  // `with_mode`: get_mode goes in the same write, its answer kept for the
  // next read of "Mode".
  Outcome exchange(const std::string& name, const std::function<std::string()>& make_command,
                   std::vector<std::string>& values, bool with_mode = false);
  Outcome send_and_read(const std::string& name, const std::string& command, std::vector<std::string>& values,
                        bool& unanswered, const std::string& follow_up);
  enum class Read { Answer, Silent, Closed };
  // One answer up to its "RPRT" line; Silent or Closed when not one byte of
  // it came. Throws LinkError, dropping the connection, for a broken one.
  Read read_answer(const std::string& name, Clock::time_point deadline, std::vector<std::string>& values,
                   int& code);
  bool connect_now();
  void drop();
  void failed(Health health);
  std::string vfo_argument(bool vfo_a) const;
  std::string get_freq(bool vfo_a, std::int32_t& cache);

  Endpoint endpoint_;
  LinkTimes times_;
  std::mutex mutex_;
  int fd_ = -1;
  std::string buffer_;  // received bytes not yet taken as lines
  bool vfo_mode_ = false;
  Health health_ = Health::Unknown;
  Clock::time_point last_outcome_{};
  Clock::time_point retry_at_{};
  std::int32_t freq_a_ = 0;
  std::int32_t freq_b_ = 0;
  std::int32_t mode_ = 0;
  std::optional<std::vector<std::string>> prefetched_;  // get_mode's values
  Clock::time_point prefetched_at_{};
};

// The engine factory for the server: Rig1 from `rig1`, Rig2 from `rig2`
// when given (else it reports "Port is not available").
class RigctldRigs : public std::enable_shared_from_this<RigctldRigs> {
 public:
  RigctldRigs(Endpoint rig1, std::optional<Endpoint> rig2, LinkTimes times = {});
  std::shared_ptr<automation::ServerObject> create_engine();
  RigctldLink* link(int rig) { return rig == 1 ? rig1_.get() : rig2_.get(); }

 private:
  std::unique_ptr<RigctldLink> rig1_;
  std::unique_ptr<RigctldLink> rig2_;
};

// OmniRig mode values and rigctld's mode tokens; 0 for a token without one.
std::int32_t mode_value_of(std::string_view token);
// nullptr for a value rigctld has no token for.
const char* mode_token_of(std::int32_t value);

}  // namespace tunelink::rigserver
