// The simulated radio behind the stand-in OmniRig server: two rigs, a script
// of what the tests want it to do, and the count of every call it served.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/automation/server.h"

namespace tunelink::rigserver {

struct Script {
  std::vector<std::string> statuses{"On-line"};  // one per "StatusStr" read; the last one stays
  std::map<std::string, std::string> failures;   // name -> exception description
  std::map<std::string, automation::HRESULT> failure_codes;
  std::set<std::string> wrong_kinds;  // answered with another VARIANT kind
  std::set<std::string> exit_on;      // the server ends when asked for one of these
};

struct RigState {
  std::int32_t freq_a = 14'074'000;
  std::int32_t freq_b = 14'074'000;
  std::int32_t mode = 0x02000000;
};

class Simulation : public std::enable_shared_from_this<Simulation> {
 public:
  explicit Simulation(Script script, RigState initial);

  // The engine object one client gets from CoCreateInstance.
  std::shared_ptr<automation::ServerObject> create_engine();

  void set_status(std::string text);
  void set_mode(std::int32_t mode);
  // One line: calls=... creates=... released=... and each rig's values.
  std::string stats(std::size_t open_connections);

  // For the objects.
  automation::DISPID lookup(const char* const* names, std::size_t count, std::u16string_view name);
  automation::HRESULT invoke(int rig, automation::DISPID id, std::uint16_t flags,
                             std::span<const automation::Value> args,
                             std::span<const automation::DISPID> named, automation::Value& result,
                             automation::Exception& exception);
  void released(const std::string& what);

 private:
  std::mutex mutex_;
  Script script_;
  std::size_t next_status_ = 0;
  RigState rigs_[2];
  unsigned calls_ = 0;
  unsigned creates_ = 0;
  std::map<std::string, unsigned> invokes_;
  std::vector<std::string> released_;
};

}  // namespace tunelink::rigserver
