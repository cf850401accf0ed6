// An in-memory radio for "--dummy": frequencies per rig and VFO, always connected.
#pragma once

#include "core/rig.h"

namespace tunelink {

class DummyRig final : public Rig {
 public:
  void init_rig() override {}
  std::string_view rig_name() const override { return "dummy"; }
  void set_mode(Mode mode) override { last_mode = mode; }
  void set_rig(std::uint8_t rig) override;
  void set_freq(Vfo vfo, std::uint32_t hz) override;
  RigStatus get_state() override;
  bool is_initialized() const override { return true; }

 private:
  std::uint32_t rig1_vfo_a = 0;
  std::uint32_t rig1_vfo_b = 0;
  std::uint32_t rig2_vfo_a = 0;
  std::uint32_t rig2_vfo_b = 0;
  std::uint8_t selected_rig = 1;
  Mode last_mode = Mode::USB;  // kept, never reported
};

}  // namespace tunelink
