/*
 * Stores a frequency per rig and VFO; set_freq writes to the selected rig, and any selected rig
 * other than 1 uses the rig 2 fields.
 */
#include "core/dummy.h"

namespace tunelink {

void DummyRig::set_rig(std::uint8_t rig) {
  if (rig != 1 && rig != 2) refuse_rig_number(rig);
  selected_rig = rig;
}

void DummyRig::set_freq(Vfo vfo, std::uint32_t hz) {
  bool rig1 = selected_rig == 1;
  if (is_vfo_a(vfo)) {
    (rig1 ? rig1_vfo_a : rig2_vfo_a) = hz;
  } else {
    (rig1 ? rig1_vfo_b : rig2_vfo_b) = hz;
  }
}

RigStatus DummyRig::get_state() {
  // Reports only VFO A of the selected rig, with fixed status and mode texts.
  return RigStatus{selected_rig == 1 ? rig1_vfo_a : rig2_vfo_a, "connected", "SSB", selected_rig};
}

}  // namespace tunelink
