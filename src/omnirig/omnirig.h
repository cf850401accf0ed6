// The rig back end for a real transceiver: OmniRig's automation server,
// ProgID "Omnirig.OmnirigX", polled through its engine's "Rig1" and "Rig2".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/rig.h"
#include "platform/automation/automation.h"

namespace tunelink {

// An owned IDispatch pointer: released once, when reset or destroyed.
class DispatchPtr {
 public:
  DispatchPtr() = default;
  explicit DispatchPtr(automation::IDispatch* object) : object_(object) {}
  DispatchPtr(DispatchPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  DispatchPtr& operator=(DispatchPtr&& other) noexcept;
  ~DispatchPtr() { reset(); }

  void reset();
  automation::IDispatch* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  automation::IDispatch* object_ = nullptr;
};

// The result of the CoInitializeEx call that this connection's objects live
// under; ending it calls CoUninitialize only for S_OK and S_FALSE.
struct ComInit {
  automation::HRESULT result = automation::S_OK;
};

struct OmniRigObjects {
  ComInit com_init;
  DispatchPtr engine;
  DispatchPtr rig1;
  DispatchPtr rig2;
};

class OmniRigConnection final : public Rig {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Once init_rig has run, get_state first connects again while the
  // connection is unconnected or the server has gone away under the
  // objects, at most once in this interval (counted from any init_rig).
  static constexpr std::chrono::seconds kRetryInterval{3};

  OmniRigConnection();
  // Uses `runtime` for initialisation and object creation; it must outlive
  // the connection. `now` tells the time for the retry interval.
  explicit OmniRigConnection(automation::Runtime& runtime, Clock now = std::chrono::steady_clock::now);
  ~OmniRigConnection() override;

  OmniRigConnection(const OmniRigConnection&) = delete;
  OmniRigConnection& operator=(const OmniRigConnection&) = delete;

  void init_rig() override;
  std::string_view rig_name() const override { return "omnirig"; }
  void set_mode(Mode mode) override;
  void set_rig(std::uint8_t rig) override;
  void set_freq(Vfo vfo, std::uint32_t hz) override;
  RigStatus get_state() override;
  bool is_initialized() const override { return initialized; }

 private:
  automation::IDispatch* current_rig_object() const;
  void release(OmniRigObjects& objects);
  void end_com_init(const ComInit& com_init);
  // Connects again when the interval since the last attempt has passed.
  void retry_connect();
  // Runs one access; a failure that says the server is gone marks the
  // objects as lost, so that the next get_state connects again.
  template <typename Access>
  auto access(Access&& run) -> decltype(run());

  automation::Runtime* runtime_;
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
  bool server_lost_ = false;
  std::optional<OmniRigObjects> com;
  bool initialized = false;
  std::uint8_t selected_rig = 1;
  std::uint8_t not_responding_count = 0;
};

}  // namespace tunelink
