/*
 * Serves a scripted two-rig radio through automation objects. create_engine hands out an engine
 * object (rig 0) whose two properties return rig objects 1 and 2, and every lookup, invoke and
 * release on any of them is forwarded to the one Simulation under its mutex. Per property name,
 * the Script can end the process, raise an exception, return a chosen HRESULT, or answer with a
 * value of the other kind. Otherwise reads return the RigState and puts change it. Counters of
 * lookups, invokes, creates and releases feed the one line that stats returns.
 */
#include "simulation.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tunelink::rigserver {

namespace am = automation;

namespace {

// Rig 0 is the engine; 1 and 2 are the rig objects.
constexpr const char* kEngineNames[] = {"Rig1", "Rig2"};
// Ids are positions plus one: "Mode" is 1, "FreqA" 2, "FreqB" 3, "StatusStr" 4. invoke maps an id
// back through the same order, so the two arrays and the counts 2 and 4 must stay in step.
constexpr const char* kRigNames[] = {"Mode", "FreqA", "FreqB", "StatusStr"};

// The only values a put of "Mode" takes; any other value leaves the rig's mode as it was and still
// answers S_OK.
constexpr std::int32_t kModes[] = {0x00800000, 0x01000000, 0x02000000, 0x04000000,
                                   0x08000000, 0x10000000, 0x20000000, 0x40000000};

// Holds the Simulation by shared_ptr, so it lives as long as any object a client still holds; rig_
// is 0 for the engine, 1 or 2 for a rig.
class SimObject final : public am::ServerObject {
 public:
  SimObject(std::shared_ptr<Simulation> sim, int rig) : sim_(std::move(sim)), rig_(rig) {}

  am::DISPID id_of_name(std::u16string_view name) override {
    // The engine resolves the two rig names and a rig object resolves the four property names;
    // either way the call counts in calls_.
    return rig_ == 0 ? sim_->lookup(kEngineNames, 2, name) : sim_->lookup(kRigNames, 4, name);
  }
  am::HRESULT invoke(am::DISPID id, std::uint16_t flags, std::span<const am::Value> args,
                     std::span<const am::DISPID> named, am::Value& result,
                     am::Exception& exception) override {
    return sim_->invoke(rig_, id, flags, args, named, result, exception);
  }
  // Adds "engine", "rig1" or "rig2" to the release list that stats prints.
  void released() override { sim_->released(rig_ == 0 ? "engine" : fmt::format("rig{}", rig_)); }

 private:
  std::shared_ptr<Simulation> sim_;
  int rig_;
};

// Compares ASCII without case, so "freqa" matches "FreqA". A UTF-16 unit above 0x7F fails before
// tolower sees it, so it cannot wrap into a matching byte.
bool same_name(std::u16string_view a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] > 0x7F ||
        std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Prints the value's bit pattern in eight hex digits, so 0x02000000 shows as "0x02000000" and a
// negative value as its unsigned bits.
std::string hex(std::int32_t value) { return fmt::format("0x{:08x}", static_cast<std::uint32_t>(value)); }

}  // namespace

Simulation::Simulation(Script script, RigState initial)
    : script_(std::move(script)), rigs_{initial, initial} {
  // statuses must hold at least one entry, because the "StatusStr" read indexes it at size() - 1.
  if (script_.statuses.empty()) script_.statuses.emplace_back("On-line");
}

std::shared_ptr<am::ServerObject> Simulation::create_engine() {
  {
    std::lock_guard lock(mutex_);
    ++creates_;
  }
  // shared_from_this requires the Simulation to be owned by a shared_ptr already.
  return std::make_shared<SimObject>(shared_from_this(), 0);
}

void Simulation::set_status(std::string text) {
  std::lock_guard lock(mutex_);
  // Replaces the whole status script with this one text and restarts it, so every later read
  // returns it.
  script_.statuses = {std::move(text)};
  next_status_ = 0;
}

void Simulation::set_mode(std::int32_t mode) {
  std::lock_guard lock(mutex_);
  rigs_[0].mode = rigs_[1].mode = mode;
}

std::string Simulation::stats(std::size_t open_connections) {
  std::lock_guard lock(mutex_);
  std::string released;
  // Released names joined with commas; stats prints "-" when there are none.
  for (const auto& r : released_) released += (released.empty() ? "" : ",") + r;
  std::string line = fmt::format("calls={} creates={} open={} released={}", calls_, creates_,
                                 open_connections, released.empty() ? "-" : released);
  for (const auto& [name, count] : invokes_) line += fmt::format(" {}={}", name, count);
  for (int i = 0; i < 2; ++i) {
    line +=
        fmt::format(" rig{0}.mode={1} rig{0}.freqa={2} rig{0}.freqb={3}", i + 1, hex(rigs_[i].mode),
                    static_cast<std::uint32_t>(rigs_[i].freq_a), static_cast<std::uint32_t>(rigs_[i].freq_b));
  }
  return line;
}

am::DISPID Simulation::lookup(const char* const* names, std::size_t count, std::u16string_view name) {
  std::lock_guard lock(mutex_);
  ++calls_;
  for (std::size_t i = 0; i < count; ++i) {
    if (same_name(name, names[i])) return static_cast<am::DISPID>(i + 1);
  }
  return am::DISPID_UNKNOWN;
}

void Simulation::released(const std::string& what) {
  std::lock_guard lock(mutex_);
  released_.push_back(what);
}

am::HRESULT Simulation::invoke(int rig, am::DISPID id, std::uint16_t flags, std::span<const am::Value> args,
                               std::span<const am::DISPID> named, am::Value& result,
                               am::Exception& exception) {
  std::lock_guard lock(mutex_);
  ++calls_;
  const char* const* names = rig == 0 ? kEngineNames : kRigNames;
  std::size_t count = rig == 0 ? 2 : 4;
  // Ids below 1 or above the count are refused before any counting by name.
  if (id < 1 || static_cast<std::size_t>(id) > count) return am::DISP_E_MEMBERNOTFOUND;
  std::string name = names[id - 1];
  ++invokes_[name];

  // A server that goes away in the middle of a call: the request has
  // arrived, no reply will.
  if (script_.exit_on.count(name) != 0) ::_exit(3);
  if (auto it = script_.failures.find(name); it != script_.failures.end()) {
    exception.source = u"OmniRig";
    exception.description = automation::to_utf16(it->second);
    exception.scode = am::E_FAIL;
    return am::DISP_E_EXCEPTION;
  }
  if (auto it = script_.failure_codes.find(name); it != script_.failure_codes.end()) return it->second;
  bool wrong_kind = script_.wrong_kinds.count(name) != 0;

  // A property get with no arguments. For the engine, id 1 or 2 becomes the rig object with that
  // number, so Rig1 returns rig 1.
  if ((flags & am::DISPATCH_PROPERTYGET) != 0 && args.empty()) {
    if (rig == 0) {
      if (wrong_kind) {
        result = std::int32_t{0};
      } else {
        result =
            std::static_pointer_cast<am::ServerObject>(std::make_shared<SimObject>(shared_from_this(), id));
      }
      return am::S_OK;
    }
    RigState& state = rigs_[rig - 1];
    if (name == "StatusStr") {
      // With statuses {"A","B"}, reads give A, B, B, B: next_status_ stops at the size and min
      // keeps the index on the last entry.
      std::string text = script_.statuses[std::min(next_status_, script_.statuses.size() - 1)];
      if (next_status_ < script_.statuses.size()) ++next_status_;
      if (wrong_kind) {
        result = std::int32_t{0};
      } else {
        result = automation::to_utf16(text);
      }
      return am::S_OK;
    }
    // Any name other than "Mode" or "FreqA" reaching this line is "FreqB".
    std::int32_t value = name == "Mode" ? state.mode : name == "FreqA" ? state.freq_a : state.freq_b;
    if (wrong_kind) {
      // The wrong kind for a number is its decimal text, e.g. "14074000".
      result = automation::to_utf16(std::to_string(value));
    } else {
      result = value;
    }
    return am::S_OK;
  }

  if ((flags & am::DISPATCH_PROPERTYPUT) != 0) {
    if (rig == 0 || name == "StatusStr") return am::DISP_E_MEMBERNOTFOUND;
    if (args.size() != 1) return am::DISP_E_BADPARAMCOUNT;
    // A put must carry its one value as the named DISPID_PROPERTYPUT argument; only an int32 value
    // is taken.
    if (named.size() != 1 || named[0] != am::DISPID_PROPERTYPUT) return am::DISP_E_PARAMNOTFOUND;
    const auto* value = std::get_if<std::int32_t>(&args[0]);
    if (value == nullptr) return am::DISP_E_TYPEMISMATCH;
    RigState& state = rigs_[rig - 1];
    if (name == "Mode") {
      // The radio takes the modes it knows and ignores others.
      if (std::find(std::begin(kModes), std::end(kModes), *value) != std::end(kModes)) state.mode = *value;
    } else if (name == "FreqA") {
      state.freq_a = *value;
    } else {
      state.freq_b = *value;
    }
    return am::S_OK;
  }
  // Method calls and gets that carry arguments end here.
  return am::DISP_E_MEMBERNOTFOUND;
}

}  // namespace tunelink::rigserver
