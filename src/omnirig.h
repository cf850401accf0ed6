// The rig back end for a real transceiver: OmniRig's automation server,
// ProgID "Omnirig.OmnirigX", polled through its engine's "Rig1" and "Rig2".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/automation/automation.h"
#include "rig.h"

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
  OmniRigConnection();
  // Uses `runtime` for initialisation and object creation; it must outlive
  // the connection.
  explicit OmniRigConnection(automation::Runtime& runtime);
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

  automation::Runtime* runtime_;
  std::optional<OmniRigObjects> com;
  bool initialized = false;
  std::uint8_t selected_rig = 1;
  std::uint8_t not_responding_count = 0;
};

}  // namespace tunelink
