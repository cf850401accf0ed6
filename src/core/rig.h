// The rig abstraction: one interface, two back ends, and the lock that the
// whole process shares around the one rig object.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/rig_thread.h"

namespace tunelink {

// The mode the program sets on the rig.
enum class Mode : std::uint8_t { USB = 0, LSB = 1, Data = 2, CW = 3 };

std::string_view mode_name(Mode mode);

// One byte: 1 selects VFO A, every other value VFO B.
enum class Vfo : std::uint8_t { B = 0, A = 1 };

inline bool is_vfo_a(Vfo vfo) { return static_cast<std::uint8_t>(vfo) == 1; }

// A frequency in hertz, for log lines: Freq(14074000).
struct Freq {
  std::uint32_t hz;
};

struct RigStatus {
  std::uint32_t freq = 0;  // VFO A of the selected rig, hertz
  std::string status;      // "connected", "disconnected" or "unknown"
  std::string mode;        // "CW", "SSB", "DIGI", "AM", "FM" or "Unknown"
  std::uint8_t current_rig = 1;

  friend bool operator==(const RigStatus&, const RigStatus&) = default;
};

// A rig operation that failed; the rig and its lock stay usable.
class RigError : public Error {
 public:
  using Error::Error;
};

class Rig {
 public:
  virtual ~Rig() = default;

  virtual void init_rig() = 0;
  virtual std::string_view rig_name() const = 0;
  virtual void set_mode(Mode mode) = 0;
  virtual void set_rig(std::uint8_t rig) = 0;
  virtual void set_freq(Vfo vfo, std::uint32_t hz) = 0;
  virtual RigStatus get_state() = 0;
  virtual bool is_initialized() const = 0;
};

// The process's one rig behind a reader-writer lock. Copies share the rig.
// Every call holds the lock for that one operation only; a failing operation
// releases it like a normal return.
//
// Callers on an event loop do not call the rig themselves: they post the
// operation to the rig's own thread (server/rig_call.h brings the result
// back to the loop).
class SharedRig {
 public:
  explicit SharedRig(std::unique_ptr<Rig> rig);

  // Runs `operation` on the rig's thread, after the operations posted
  // before it. It gets a handle that does not keep the rig: the rig, and
  // with it its thread, goes when the last other handle is released, once
  // the operation under way has returned. `operation` must not throw.
  void post(std::function<void(SharedRig&)> operation) const;

  void init_rig();
  std::string_view rig_name() const;
  void set_mode(Mode mode);
  void set_rig(std::uint8_t rig);
  void set_freq(Vfo vfo, std::uint32_t hz);
  RigStatus get_state();
  bool is_initialized() const;

 private:
  struct Locked {
    mutable std::shared_mutex mutex;
    std::unique_ptr<Rig> rig;
    RigThread thread;  // last: it ends before the rig goes
  };
  explicit SharedRig(std::shared_ptr<Locked> locked) : locked_(std::move(locked)) {}
  std::shared_ptr<Locked> locked_;
};

// The refusal of a rig number other than 1 or 2.
[[noreturn]] void refuse_rig_number(std::uint8_t rig);

}  // namespace tunelink

template <>
struct fmt::formatter<tunelink::Mode> : fmt::formatter<std::string_view> {
  auto format(tunelink::Mode mode, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tunelink::mode_name(mode), ctx);
  }
};

template <>
struct fmt::formatter<tunelink::Freq> : fmt::formatter<std::string_view> {
  auto format(tunelink::Freq freq, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Freq({})", freq.hz);
  }
};

template <>
struct fmt::formatter<tunelink::RigStatus> : fmt::formatter<std::string_view> {
  auto format(const tunelink::RigStatus& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "RigStatus {{ freq: {}, status: \"{}\", mode: \"{}\", current_rig: {} }}", s.freq,
                          s.status, s.mode, s.current_rig);
  }
};
