// The system runtime with every call counted, and optionally a forced result
// for CoInitializeEx.
#pragma once

#include <atomic>
#include <optional>

#include "platform/automation/automation.h"

namespace tunelink::testing {

// Counts each call and then forwards it to the system runtime, so the real COM calls still happen
// while tests check how many initialisations, uninitialisations, class lookups and creations a
// connection made. co_initialize_ex can instead return forced_init_result without calling the
// system.
class CountingRuntime final : public automation::Runtime {
 public:
  automation::HRESULT co_initialize_ex(std::uint32_t flags) override {
    ++initializations;
    last_flags = flags;
    last_result =
        forced_init_result ? *forced_init_result : automation::system_runtime().co_initialize_ex(flags);
    return last_result;
  }
  void co_uninitialize() override {
    ++uninitializations;
    automation::system_runtime().co_uninitialize();
  }
  automation::HRESULT clsid_from_prog_id(const char16_t* prog_id, automation::CLSID* clsid) override {
    ++clsid_lookups;
    return automation::system_runtime().clsid_from_prog_id(prog_id, clsid);
  }
  automation::HRESULT co_create_instance(const automation::CLSID& clsid, std::uint32_t context,
                                         const automation::IID& iid,
                                         automation::IDispatch** object) override {
    ++creations;
    return automation::system_runtime().co_create_instance(clsid, context, iid, object);
  }

  // Empty means the system's own CoInitializeEx result is returned and recorded.
  std::optional<automation::HRESULT> forced_init_result;
  std::atomic<int> initializations{0};
  std::atomic<int> uninitializations{0};
  std::atomic<int> clsid_lookups{0};
  std::atomic<int> creations{0};
  // These start values differ from the flags and results the tests expect, so a co_initialize_ex
  // that never ran fails their checks.
  std::uint32_t last_flags = 0xFFFFFFFF;
  automation::HRESULT last_result = automation::E_UNEXPECTED;
};

}  // namespace tunelink::testing
