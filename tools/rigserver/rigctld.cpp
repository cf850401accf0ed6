/*
 * Bridges an automation interface with Rig1 and Rig2 objects, each having Mode, FreqA, FreqB and
 * StatusStr properties, to one or two rigctld servers over TCP. EngineObject hands out a RigObject
 * for a rig number, and each property access looks up that rig's RigctldLink through the shared
 * RigctldRigs. A link keeps one socket, connects when first needed, and learns whether rigctld
 * runs in VFO mode. It then sends "+"-prefixed commands and reads their answers line by line up to
 * an RPRT line, whose code gives success, a LinkError or a not-responding state. Failures set a
 * health state and a pause before reconnecting, which status_text reports, and every public link
 * access holds the link's mutex.
 */
#include "rigctld.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/errors.h"

namespace tunelink::rigserver {

namespace am = automation;

namespace {

// An answer is a few short lines; anything much longer is not rigctld's.
constexpr std::size_t kMaxLine = 256;
// Bounds the lines read for one answer, both in the connect handshake and in read_answer, so a
// stream that never sends an RPRT line ends in an error rather than an endless read.
constexpr std::size_t kMaxLines = 16;
constexpr int kTimedOut = -5;  // Hamlib's RIG_ETIMEOUT
// How long a mode fetched along with the frequency stands for a read of it.
constexpr auto kPrefetchLife = std::chrono::milliseconds(200);

// Pairs a rigctld mode token with the integer that automation clients read and write as the Mode
// property; both lookups scan kModes in order.
struct ModeName {
  const char* token;
  std::int32_t value;
};

// The first token of each value is the one written for it.
constexpr ModeName kModes[] = {
    {"CW", 0x00800000},     {"CWR", 0x01000000},    {"USB", 0x02000000},  {"LSB", 0x04000000},
    {"PKTUSB", 0x08000000}, {"PKTLSB", 0x10000000}, {"AM", 0x20000000},   {"FM", 0x40000000},
    {"RTTYR", 0x08000000},  {"PKTFM", 0x08000000},  {"RTTY", 0x10000000}, {"AMS", 0x20000000},
    {"SAM", 0x20000000},    {"WFM", 0x40000000},
};

// Hamlib's error numbers, for the texts of failed commands.
const char* hamlib_error(int code) {
  // Hamlib reports errors as negative numbers, so the code is negated before the lookup: RPRT -9
  // gives "command rejected by the rig", while positive or unlisted codes give "unknown error".
  switch (-code) {
    case 1: return "invalid parameter";
    case 2: return "invalid configuration";
    case 3: return "out of memory";
    case 4: return "not implemented";
    case 5: return "timed out";
    case 6: return "input/output error";
    case 7: return "internal Hamlib error";
    case 8: return "protocol error";
    case 9: return "command rejected by the rig";
    case 10: return "argument truncated";
    case 11: return "not available";
    case 12: return "VFO not targetable";
    case 13: return "bus error";
    case 14: return "bus busy";
    case 15: return "invalid argument";
    case 16: return "invalid VFO";
    case 17: return "argument out of domain";
    default: return "unknown error";
  }
}

// Succeeds only when the whole text is a decimal int in range: "-3" parses, but "", " 3", "+3" and
// "12a" fail.
bool parse_int(std::string_view text, int& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Only spaces and carriage returns are stripped, trailing ones from the end and spaces from the
// front; tabs stay.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

class EngineObject;

// Automation object for one rig number. It holds a share of RigctldRigs and looks the link up on
// every invoke, so a rig with no link answers with fallbacks instead of failing at creation.
class RigObject final : public am::ServerObject {
 public:
  RigObject(std::shared_ptr<RigctldRigs> rigs, int rig) : rigs_(std::move(rigs)), rig_(rig) {}

  // DISPIDs are the 1-based positions in kNames, matched without regard to case, so "freqa" gets
  // 2.
  am::DISPID id_of_name(std::u16string_view name) override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (same(name, kNames[i])) return static_cast<am::DISPID>(i + 1);
    }
    return am::DISPID_UNKNOWN;
  }

  am::HRESULT invoke(am::DISPID id, std::uint16_t flags, std::span<const am::Value> args,
                     std::span<const am::DISPID> named, am::Value& result,
                     am::Exception& exception) override {
    if (id < 1 || static_cast<std::size_t>(id) > std::size(kNames)) return am::DISP_E_MEMBERNOTFOUND;
    std::string_view name = kNames[id - 1];
    // Null when RigctldRigs has no link for this rig number.
    RigctldLink* link = rigs_->link(rig_);
    try {
      // A get must carry no arguments; one with arguments falls through to the put check and,
      // unless it is also a put, ends in DISP_E_MEMBERNOTFOUND.
      if ((flags & am::DISPATCH_PROPERTYGET) != 0 && args.empty()) {
        if (name == "StatusStr") {
          result = am::to_utf16(link == nullptr ? "Port is not available" : link->status_text());
        } else if (link == nullptr) {
          // Without a link, Mode and the frequencies read as 0 rather than raising an error, while
          // StatusStr says the port is unavailable.
          result = std::int32_t{0};
        } else if (name == "Mode") {
          result = link->read_mode();
        } else {
          // Serves both FreqA and FreqB; only the name FreqA selects VFO A.
          result = link->read_freq(name == "FreqA");
        }
        return am::S_OK;
      }
      if ((flags & am::DISPATCH_PROPERTYPUT) != 0) {
        if (name == "StatusStr") return am::DISP_E_MEMBERNOTFOUND;
        if (args.size() != 1) return am::DISP_E_BADPARAMCOUNT;
        // A put must carry exactly one named argument, DISPID_PROPERTYPUT.
        if (named.size() != 1 || named[0] != am::DISPID_PROPERTYPUT) return am::DISP_E_PARAMNOTFOUND;
        // Only a 32-bit integer is accepted; any other variant gives DISP_E_TYPEMISMATCH.
        const auto* value = std::get_if<std::int32_t>(&args[0]);
        if (value == nullptr) return am::DISP_E_TYPEMISMATCH;
        if (link == nullptr) throw LinkError(fmt::format("No rigctld serves Rig{} (see --rigctld2)", rig_));
        if (name == "Mode") {
          link->write_mode(*value);
        } else {
          // A negative value is taken bit for bit as unsigned, so -1 is sent as 4294967295 Hz.
          link->write_freq(name == "FreqA", static_cast<std::uint32_t>(*value));
        }
        return am::S_OK;
      }
    } catch (const LinkError& error) {
      exception.source = u"rigserver";
      exception.description = am::to_utf16(error.what());
      exception.scode = am::E_FAIL;
      return am::DISP_E_EXCEPTION;
    }
    return am::DISP_E_MEMBERNOTFOUND;
  }

  // Folds only ASCII A-Z, and widens each narrow char through unsigned char so bytes above 127 do
  // not sign-extend before the comparison.
  static bool same(std::u16string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char y) {
             auto lower = [](char16_t c) {
               return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
             };
             return lower(x) == lower(static_cast<char16_t>(static_cast<unsigned char>(y)));
           });
  }

 private:
  // The order fixes the DISPIDs: Mode 1, FreqA 2, FreqB 3, StatusStr 4.
  static constexpr std::string_view kNames[] = {"Mode", "FreqA", "FreqB", "StatusStr"};
  std::shared_ptr<RigctldRigs> rigs_;
  int rig_;
};

// Top-level object whose Rig1 and Rig2 properties each yield a RigObject sharing the same
// RigctldRigs.
class EngineObject final : public am::ServerObject {
 public:
  explicit EngineObject(std::shared_ptr<RigctldRigs> rigs) : rigs_(std::move(rigs)) {}

  am::DISPID id_of_name(std::u16string_view name) override {
    if (RigObject::same(name, "Rig1")) return 1;
    if (RigObject::same(name, "Rig2")) return 2;
    return am::DISPID_UNKNOWN;
  }

  am::HRESULT invoke(am::DISPID id, std::uint16_t flags, std::span<const am::Value> args,
                     std::span<const am::DISPID>, am::Value& result, am::Exception&) override {
    if (id != 1 && id != 2) return am::DISP_E_MEMBERNOTFOUND;
    if ((flags & am::DISPATCH_PROPERTYGET) == 0 || !args.empty()) return am::DISP_E_MEMBERNOTFOUND;
    // The DISPID doubles as the rig number, and every get makes a new RigObject.
    result = std::static_pointer_cast<am::ServerObject>(std::make_shared<RigObject>(rigs_, id));
    return am::S_OK;
  }

 private:
  std::shared_ptr<RigctldRigs> rigs_;
};

}  // namespace

// A host containing a colon is an IPv6 literal and is bracketed, so host "::1" with port "4532"
// gives "[::1]:4532".
std::string Endpoint::text() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Splits at the last colon so bracketed IPv6 works: "[::1]:4532" gives host "::1" and port "4532".
// A colon at position 0, as in ":4532", is rejected as an empty host.
Endpoint parse_endpoint(const std::string& text) {
  Endpoint endpoint;
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw Error("Not HOST:PORT: " + text);
  endpoint.host = text.substr(0, colon);
  endpoint.port = text.substr(colon + 1);
  // The size test keeps "[]" from being stripped to nothing; it is then rejected by the bracket
  // check.
  if (endpoint.host.size() > 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']')
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  int port = 0;
  if (!parse_int(endpoint.port, port) || port < 1 || port > 65535)
    throw Error("Not a port number in " + text);
  // Leftover brackets, spaces or tabs reject the host; for example "[::1:4532" leaves host "[::1".
  if (endpoint.host.find_first_of("[] \t") != std::string::npos) throw Error("Not a host name in " + text);
  return endpoint;
}

// The match is exact and case-sensitive; an unknown token gives 0, which read_mode then keeps as
// the mode.
std::int32_t mode_value_of(std::string_view token) {
  for (const auto& mode : kModes) {
    if (token == mode.token) return mode.value;
  }
  return 0;
}

// Returns the first entry with the value, so a value shared by several tokens is always written
// with the earliest one; values not in the table give null.
const char* mode_token_of(std::int32_t value) {
  for (const auto& mode : kModes) {
    if (value == mode.value) return mode.token;
  }
  return nullptr;
}

RigctldLink::RigctldLink(Endpoint endpoint, LinkTimes times)
    : endpoint_(std::move(endpoint)), times_(times) {}

RigctldLink::~RigctldLink() { drop(); }

// The buffer and the prefetched answer belong to the stream and go with it. An fd of -1 makes the
// next exchange reconnect, and health is left as it is.
void RigctldLink::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  prefetched_.reset();
}

// Starts the pause: while the link is closed, exchange reuses this health until retry_at_, and
// status_text will not probe within the pause of last_outcome_.
void RigctldLink::failed(Health health) {
  health_ = health;
  last_outcome_ = Clock::now();
  retry_at_ = last_outcome_ + times_.pause;
}

namespace {

// Waits for `fd` to be ready for `events` until `deadline`; false on time-out.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // Recomputes the time left on each pass so EINTR retries do not stretch the deadline; less than
  // 1 ms left truncates to 0 and counts as a time-out.
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the call that follows report it
  }
}

enum class LineResult { Line, TimedOut, Closed, TooLong };

// One line from the stream into `line`, without its newline.
LineResult read_line(int fd, std::string& buffer, std::string& line,
                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Serves lines already buffered before reading more, because one recv can bring several answer
    // lines and the rest must wait for later calls.
    if (auto newline = buffer.find('\n'); newline != std::string::npos) {
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return LineResult::Line;
    }
    // The limit applies only when no newline is buffered, so an unterminated tail over 256 bytes
    // ends the read.
    if (buffer.size() > kMaxLine) return LineResult::TooLong;
    if (!wait_for(fd, POLLIN, deadline)) return LineResult::TimedOut;
    char chunk[512];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // EAGAIN after poll reported readable just goes back to waiting.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed; any other recv error is also treated as closed.
    if (n <= 0) return LineResult::Closed;
    // rigctld writes an answer in pieces; acknowledged at once, the next
    // piece is not held back until a delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Loops until every byte is sent or the deadline passes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and a zero return or any other error gives false.
bool send_all(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Resolves the endpoint and tries each address with a non-blocking connect. One connect deadline
// is shared by all addresses, and after connecting the VFO-mode handshake runs. It returns true
// only when the handshake ends with an RPRT line.
bool RigctldLink::connect_now() {
  drop();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint_.host.c_str(), endpoint_.port.c_str(), &hints, &found) != 0) return false;
  auto deadline = Clock::now() + times_.connect;
  // Stops at the first address that connects, because fd_ is then set.
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS; once the socket is writable, SO_ERROR
    // tells whether it succeeded. A time-out leaves rc nonzero and the socket is closed.
    if (rc != 0 && errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
      int error = 0;
      socklen_t size = sizeof error;
      rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
    }
    if (rc == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) return false;

  // Whether rigctld runs in VFO mode decides the form of every command.
  // chk_vfo's answer has no "RPRT" line, and its form differs between the
  // modes; get_vfo after it marks where it ends.
  deadline = Clock::now() + times_.reply;
  // Both commands go in one write. Only get_vfo carries "+", so its "get_vfo:" echo marks the end
  // of chk_vfo's lines and its RPRT line ends the answer.
  if (!send_all(fd_, "\\chk_vfo\n+\\get_vfo\n", deadline)) {
    drop();
    return false;
  }
  std::string line;
  bool header = false;
  std::size_t lines = 0;
  // Counts every line, chk_vfo's included; a time-out, close or overlong line leaves the loop and
  // drops the connection.
  while (lines++ < kMaxLines) {
    if (read_line(fd_, buffer_, line, deadline) != LineResult::Line) break;
    if (!header) {
      if (line.starts_with("get_vfo:")) {
        header = true;
      } else {
        // Each line before the header overwrites the flag, so the last one decides: a line ending
        // in "1" after trimming means VFO mode.
        vfo_mode_ = trimmed(line).ends_with("1");
      }
    } else if (line.starts_with("RPRT ")) {
      // The RPRT code of get_vfo is not checked; any RPRT line counts as a usable answer.
      return true;
    }
  }
  // rigctld answers anything it takes; one that does not is not usable.
  drop();
  return false;
}

// Reads one "+" answer: an echo line, then "name: value" lines, then RPRT. Silent and Closed are
// returned only when nothing of the answer arrived, which leaves the stream in step; a partial
// answer drops the connection and throws.
RigctldLink::Read RigctldLink::read_answer(const std::string& name, Clock::time_point deadline,
                                           std::vector<std::string>& values, int& code) {
  values.clear();
  std::string line;
  for (std::size_t lines = 0; lines < kMaxLines; ++lines) {
    switch (read_line(fd_, buffer_, line, deadline)) {
      case LineResult::Line: break;
      case LineResult::TimedOut:
        // Bytes of an unfinished line in the buffer count as a started answer.
        if (lines == 0 && buffer_.empty()) return Read::Silent;
        drop();
        throw LinkError(
            fmt::format("rigctld at {} stopped in the middle of its answer to {}", endpoint_.text(), name));
      case LineResult::Closed:
        if (lines == 0 && buffer_.empty()) return Read::Closed;
        drop();
        throw LinkError(fmt::format("rigctld at {} closed the connection in the middle of its answer to {}",
                                    endpoint_.text(), name));
      case LineResult::TooLong:
        drop();
        throw LinkError(
            fmt::format("rigctld at {} sent a line too long for an answer to {}", endpoint_.text(), name));
    }
    if (line.starts_with("RPRT ")) {
      if (!parse_int(trimmed(std::string_view(line).substr(5)), code)) {
        drop();
        throw LinkError(fmt::format("rigctld at {} answered {} with \"{}\", which does not parse",
                                    endpoint_.text(), name, line));
      }
      return Read::Answer;
    }
    if (lines == 0) continue;  // the echo of the command
    auto colon = line.find(": ");
    // Keeps the text after the first ": ", so "Frequency: 14074000" gives "14074000"; a line
    // without one gives an empty value.
    values.emplace_back(colon == std::string::npos ? std::string() : line.substr(colon + 2));
  }
  drop();
  throw LinkError(fmt::format("rigctld at {} answered {} with too many lines", endpoint_.text(), name));
}

// Sends the command and an optional follow-up in one write. It sets unanswered only when the send
// fails or the connection closes before any answer, which asks exchange to retry on a new
// connection.
RigctldLink::Outcome RigctldLink::send_and_read(const std::string& name, const std::string& command,
                                                std::vector<std::string>& values, bool& unanswered,
                                                const std::string& follow_up) {
  // One deadline covers the send, the answer and the follow-up's answer.
  auto deadline = Clock::now() + times_.reply;
  std::string text = "+" + command + "\n";
  if (!follow_up.empty()) text += "+" + follow_up + "\n";
  if (!send_all(fd_, text, deadline)) {
    unanswered = true;
    return Outcome::Unreachable;
  }
  int code = 0;
  switch (read_answer(name, deadline, values, code)) {
    case Read::Answer: break;
    case Read::Silent:
      // Nothing at all came back: the rig (or rigctld) does not answer. A
      // late answer would put the stream out of step.
      drop();
      failed(Health::NotResponding);
      return Outcome::NotResponding;
    case Read::Closed: unanswered = true; return Outcome::Unreachable;
  }
  if (!follow_up.empty()) {
    // The follow-up's answer is kept for the read that asks for it; any
    // trouble with it only costs the connection, not this access.
    std::vector<std::string> follow_values;
    int follow_code = 0;
    try {
      // The follow-up is read even after an error code for the command. A failed follow-up costs
      // only the connection, and nothing is prefetched.
      if (read_answer(name, deadline, follow_values, follow_code) == Read::Answer && follow_code == 0) {
        prefetched_ = std::move(follow_values);
        prefetched_at_ = Clock::now();
      } else {
        drop();
      }
    } catch (const LinkError&) {
      drop();
    }
  }
  last_outcome_ = Clock::now();
  // RPRT -5 gives NotResponding with a pause, but the connection stays open, so the pause only
  // matters once it is dropped.
  if (code == kTimedOut) {
    failed(Health::NotResponding);
    return Outcome::NotResponding;
  }
  // Any other RPRT shows that rigctld and the rig answered, so health is on-line even when a
  // nonzero code throws just below.
  health_ = Health::OnLine;
  if (code != 0) {
    throw LinkError(fmt::format("rigctld at {} could not {}: error {} ({})", endpoint_.text(), name, code,
                                hamlib_error(code)));
  }
  return Outcome::Answered;
}

// Entry point for every command. It clears any prefetched mode, connects when needed while
// honouring the pause after a failure, and retries once on a fresh connection when the link ends
// before any answer.
RigctldLink::Outcome RigctldLink::exchange(const std::string& name,
                                           const std::function<std::string()>& make_command,
                                           std::vector<std::string>& values, bool with_mode) {
  prefetched_.reset();
  if (fd_ < 0) {
    // Unknown and OnLine never wait, so the first access, or one after a drop following success,
    // connects at once.
    if (health_ != Health::Unknown && health_ != Health::OnLine && Clock::now() < retry_at_) {
      // Still in the pause after a failure: this access fails as the last
      // one did, and a status read right after tells that, not a fresh try
      // that would pair "On-line" with the stale value just returned.
      last_outcome_ = Clock::now();
      return health_ == Health::NoPort ? Outcome::Unreachable : Outcome::NotResponding;
    }
    if (!connect_now()) {
      failed(Health::NoPort);
      return Outcome::Unreachable;
    }
  }
  // Attempt 0 uses the current connection and attempt 1 a new one; a second unanswered send throws
  // instead of looping.
  for (int attempt = 0;; ++attempt) {
    bool unanswered = false;
    // Built once connected: its form depends on the connection's VFO mode.
    Outcome outcome = send_and_read(name, make_command(), values, unanswered,
                                    with_mode ? fmt::format("m{}", vfo_argument(true)) : std::string());
    if (!unanswered) return outcome;
    // The connection ended before any answer: rigctld went away since the
    // last command, or drops us. Once more on a new connection.
    drop();
    if (attempt > 0) {
      throw LinkError(
          fmt::format("rigctld at {} closed the connection without answering {}", endpoint_.text(), name));
    }
    if (!connect_now()) {
      failed(Health::NoPort);
      return Outcome::Unreachable;
    }
  }
}

// In VFO mode each command names its VFO, for example "f" + " VFOA". Otherwise commands carry no
// VFO, so VFO B cannot be addressed and throws.
std::string RigctldLink::vfo_argument(bool vfo_a) const {
  if (vfo_mode_) return vfo_a ? " VFOA" : " VFOB";
  if (!vfo_a) {
    throw LinkError(
        fmt::format("VFO B needs rigctld at {} to run in VFO mode (rigctld --vfo)", endpoint_.text()));
  }
  return "";
}

// Returns the answer text, or an empty string when there was no answer; the cache changes only on
// a valid frequency, so callers keep the last known value.
std::string RigctldLink::get_freq(bool vfo_a, std::int32_t& cache) {
  std::vector<std::string> values;
  // VFO A's frequency comes with its mode, asked for in the same write: a
  // poll reads the mode right after, and is spared a round trip.
  if (exchange(
          "get_freq", [&] { return fmt::format("f{}", vfo_argument(vfo_a)); }, values, vfo_a) !=
      Outcome::Answered)
    return {};
  double hz = -1;
  std::string text = values.empty() ? std::string() : values.front();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hz);
  // Accepts 0 to 4294967295; the !(hz >= 0) test also rejects NaN.
  if (ec != std::errc() || end != text.data() + text.size() || !(hz >= 0) || hz > 4294967295.0) {
    throw LinkError(fmt::format("rigctld at {} answered get_freq with \"{}\", which is not a frequency",
                                endpoint_.text(), text));
  }
  // Rounds to the nearest hertz and stores the uint32 bits in an int32, so 3000000000 Hz reads as
  // -1294967296.
  cache = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::llround(hz)));
  return text;
}

std::int32_t RigctldLink::read_freq(bool vfo_a) {
  std::lock_guard lock(mutex_);
  std::int32_t& cache = vfo_a ? freq_a_ : freq_b_;
  get_freq(vfo_a, cache);
  return cache;
}

std::int32_t RigctldLink::read_mode() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> values;
  // A mode fetched with a VFO A get_freq less than 200 ms ago stands in for a round trip, and is
  // used only once.
  bool fresh = prefetched_ && Clock::now() - prefetched_at_ < kPrefetchLife;
  if (fresh) {
    values = std::move(*prefetched_);
    prefetched_.reset();
  }
  if (fresh ||
      exchange(
          "get_mode", [&] { return fmt::format("m{}", vfo_argument(true)); }, values) == Outcome::Answered) {
    // Expects exactly two values, the mode and the passband.
    if (values.size() != 2 || values[0].empty()) {
      throw LinkError(fmt::format("rigctld at {} answered get_mode with {} values, not a mode and a passband",
                                  endpoint_.text(), values.size()));
    }
    mode_ = mode_value_of(values[0]);
  }
  // When there is no answer, the last known mode is returned.
  return mode_;
}

// Unlike reads, an unanswered write throws, so the client learns the frequency was not set; the
// cache changes only on success.
void RigctldLink::write_freq(bool vfo_a, std::uint32_t hz) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> values;
  switch (exchange(
      "set_freq", [&] { return fmt::format("F{} {}", vfo_argument(vfo_a), hz); }, values)) {
    case Outcome::Answered: (vfo_a ? freq_a_ : freq_b_) = static_cast<std::int32_t>(hz); return;
    case Outcome::NotResponding: throw LinkError("Rig is not responding");
    case Outcome::Unreachable:
      throw LinkError(fmt::format("rigctld at {} cannot be reached", endpoint_.text()));
  }
}

void RigctldLink::write_mode(std::int32_t value) {
  std::lock_guard lock(mutex_);
  const char* token = mode_token_of(value);
  if (token == nullptr)
    throw LinkError(fmt::format("No rigctld mode for the value 0x{:08x}", static_cast<std::uint32_t>(value)));
  std::vector<std::string> values;
  // Passband 0: the radio's default for the mode.
  switch (exchange(
      "set_mode", [&] { return fmt::format("M{} {} 0", vfo_argument(true), token); }, values)) {
    // The cached mode takes the written value, not the token sent.
    case Outcome::Answered: mode_ = value; return;
    case Outcome::NotResponding: throw LinkError("Rig is not responding");
    case Outcome::Unreachable:
      throw LinkError(fmt::format("rigctld at {} cannot be reached", endpoint_.text()));
  }
}

// Probes by reading VFO A when health is unknown or no access happened within the pause; the probe
// also refreshes freq_a_.
std::string RigctldLink::status_text() {
  std::lock_guard lock(mutex_);
  // A status read right after another access tells that access's outcome;
  // otherwise it asks rigctld itself.
  if (health_ == Health::Unknown || Clock::now() - last_outcome_ >= times_.pause) {
    try {
      get_freq(true, freq_a_);
    } catch (const LinkError&) {
      // An answer that does not parse is still an answer.
    }
  }
  switch (health_) {
    case Health::OnLine: return "On-line";
    case Health::NotResponding: return "Rig is not responding";
    case Health::NoPort:
    // Health can stay Unknown if the probe throws before setting it, and it reads as no port.
    case Health::Unknown: break;
  }
  return "Port is not available";
}

// Without rig2, rig2_ stays null.
RigctldRigs::RigctldRigs(Endpoint rig1, std::optional<Endpoint> rig2, LinkTimes times)
    : rig1_(std::make_unique<RigctldLink>(std::move(rig1), times)) {
  if (rig2) rig2_ = std::make_unique<RigctldLink>(std::move(*rig2), times);
}

// shared_from_this needs this RigctldRigs to be owned by a shared_ptr; the engine and every
// RigObject it creates hold a share, which keeps the links alive.
std::shared_ptr<am::ServerObject> RigctldRigs::create_engine() {
  return std::make_shared<EngineObject>(shared_from_this());
}

}  // namespace tunelink::rigserver
