/*
 * Implements the mode names, the refusal of a bad rig number, and SharedRig, whose methods each
 * forward to the wrapped Rig while holding locked_->mutex. rig_name and is_initialized take the
 * lock shared and every other call takes it exclusively, so only one non-const call reaches the
 * rig at a time.
 */
#include "core/rig.h"

#include <mutex>

namespace tunelink {

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::USB: return "USB";
    case Mode::LSB: return "LSB";
    case Mode::Data: return "Data";
    case Mode::CW: return "CW";
  }
  // Reached only for a Mode value outside the four enumerators.
  return "Unknown";
}

void refuse_rig_number(std::uint8_t rig) { throw RigError(fmt::format("Invalid rig: {}", rig)); }

SharedRig::SharedRig(std::unique_ptr<Rig> rig) : locked_(std::make_shared<Locked>()) {
  locked_->rig = std::move(rig);
}

void SharedRig::init_rig() {
  std::unique_lock lock(locked_->mutex);
  locked_->rig->init_rig();
}

std::string_view SharedRig::rig_name() const {
  std::shared_lock lock(locked_->mutex);
  return locked_->rig->rig_name();
}

void SharedRig::set_mode(Mode mode) {
  std::unique_lock lock(locked_->mutex);
  locked_->rig->set_mode(mode);
}

void SharedRig::set_rig(std::uint8_t rig) {
  std::unique_lock lock(locked_->mutex);
  locked_->rig->set_rig(rig);
}

void SharedRig::set_freq(Vfo vfo, std::uint32_t hz) {
  std::unique_lock lock(locked_->mutex);
  locked_->rig->set_freq(vfo, hz);
}

// The lock is exclusive, not shared, because get_state is a non-const Rig call.
RigStatus SharedRig::get_state() {
  std::unique_lock lock(locked_->mutex);
  return locked_->rig->get_state();
}

void SharedRig::post(std::function<void(SharedRig&)> operation) const {
  Locked* locked = locked_.get();
  locked->thread.post([locked, operation = std::move(operation)] {
    // Owns nothing: the thread runs only while the rig exists.
    SharedRig rig(std::shared_ptr<Locked>(std::shared_ptr<Locked>(), locked));
    operation(rig);
  });
}

bool SharedRig::is_initialized() const {
  std::shared_lock lock(locked_->mutex);
  return locked_->rig->is_initialized();
}

}  // namespace tunelink
