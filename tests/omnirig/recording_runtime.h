// The system runtime with a transcript of every call the back end makes:
// the runtime calls, and each GetIDsOfNames, Invoke and Release on the
// objects it hands out (the engine, and the objects its properties return,
// named after the property in lowercase). Calls still go to the real
// server. A test may make reads of one property fail a number of times, or
// make object creation fail with its object still set.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/automation.h"

namespace tunelink::testing {

// Shared through a shared_ptr by the runtime and by every wrapper it makes, so one transcript
// holds the calls of all objects in the order they happened; each member takes the mutex first.
class Transcript {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // The lines since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so with lines a and b added, one take returns [a, b] and the next
    // returns [] until more lines come.
    return std::exchange(lines_, {});
  }
  // A failure for the next `times` reads of `property`, instead of the call.
  void fail_reads(std::string property, int times) {
    std::lock_guard lock(mutex_);
    // Only one property can be set to fail at a time; a new call replaces both the name and the
    // remaining count.
    failing_ = std::move(property);
    failures_left_ = times;
  }
  bool take_failure(const std::string& property) {
    std::lock_guard lock(mutex_);
    // Counts down one read per call: after fail_reads("Freq", 2), the first two gets of Freq
    // return true, and the third returns false and goes through.
    if (property != failing_ || failures_left_ == 0) return false;
    --failures_left_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string failing_;
  int failures_left_ = 0;
};

// Wraps one dispatch object and holds the single reference to it that it was handed, giving that
// reference back only when its own count reaches zero.
class RecordingDispatch final : public automation::IDispatch {
 public:
  RecordingDispatch(automation::IDispatch* inner, std::string name, std::shared_ptr<Transcript> transcript)
      : inner_(inner), name_(std::move(name)), transcript_(std::move(transcript)) {}

  // The count starts at zero, and `wrap` takes the first reference.
  automation::ULONG AddRef() override { return ++references_; }
  automation::ULONG Release() override {
    automation::ULONG left = --references_;
    // The Release line is logged once per object, when the last reference goes, not on every
    // Release call; the inner object is released before the wrapper deletes itself.
    if (left == 0) {
      transcript_->add(name_ + " Release");
      inner_->Release();
      delete this;
    }
    return left;
  }

  automation::HRESULT GetIDsOfNames(const automation::IID& riid, const char16_t* const* names,
                                    std::uint32_t count, automation::LCID lcid,
                                    automation::DISPID* ids) override {
    std::string listed;
    // Several names are joined by commas, as in "Freq,Mode".
    for (std::uint32_t i = 0; i < count; ++i) listed += (i == 0 ? "" : ",") + automation::to_utf8(names[i]);
    transcript_->add(fmt::format("{} GetIDsOfNames {} riid={} count={} lcid={:#x}", name_, listed,
                                 riid_text(riid), count, lcid));
    automation::HRESULT hr = inner_->GetIDsOfNames(riid, names, count, lcid, ids);
    if (automation::SUCCEEDED(hr)) {
      // The ids are read only when the inner call succeeded, and they are kept so that Invoke can
      // log a name instead of a number.
      for (std::uint32_t i = 0; i < count; ++i) properties_[ids[i]] = automation::to_utf8(names[i]);
    }
    return hr;
  }

  automation::HRESULT Invoke(automation::DISPID id, const automation::IID& riid, automation::LCID lcid,
                             std::uint16_t flags, automation::DISPPARAMS* params, automation::VARIANT* result,
                             automation::EXCEPINFO* exception, std::uint32_t* arg_error) override {
    // An id never resolved through this wrapper is shown as "#" and its number, for example "#7".
    std::string property = properties_.count(id) != 0 ? properties_[id] : fmt::format("#{}", id);
    // Only an exact get or put gets a word; combined flags such as get|method are shown in hex,
    // for example flags=0x3.
    std::string verb = flags == automation::DISPATCH_PROPERTYGET   ? "get"
                       : flags == automation::DISPATCH_PROPERTYPUT ? "put"
                                                                   : fmt::format("flags={:#x}", flags);
    std::string args, named;
    for (std::uint32_t i = 0; params != nullptr && i < params->arg_count; ++i) {
      const automation::VARIANT& arg = params->args[i];
      args += (i == 0 ? "" : ",") +
              (arg.vt == automation::VT_I4 ? fmt::format("VT_I4 {}", arg.i4) : fmt::format("vt {}", arg.vt));
    }
    for (std::uint32_t i = 0; params != nullptr && i < params->named_arg_count; ++i)
      named += (i == 0 ? "" : ",") + std::to_string(params->named_args[i]);
    std::string line = fmt::format("{} {} {} riid={} lcid={:#x} args=[{}] named=[{}]", name_, verb, property,
                                   riid_text(riid), lcid, args, named);
    // For gets, the line also records whether the caller passed result and exception buffers.
    if (flags == automation::DISPATCH_PROPERTYGET) {
      line += result != nullptr ? " result" : " no-result";
      line += exception != nullptr ? " exception" : " no-exception";
    }
    transcript_->add(line);
    // The injected failure comes after the line is logged and before the inner call, so the
    // transcript shows the attempt while the server never sees it.
    if (flags == automation::DISPATCH_PROPERTYGET && transcript_->take_failure(property))
      return automation::DISP_E_MEMBERNOTFOUND;

    automation::HRESULT hr = inner_->Invoke(id, riid, lcid, flags, params, result, exception, arg_error);
    // Objects that come back are wrapped so their calls are recorded too, and the wrapper takes
    // over the reference the result held. A get of "Rig1" yields an object named "rig1".
    if (automation::SUCCEEDED(hr) && result != nullptr && result->vt == automation::VT_DISPATCH &&
        result->dispatch != nullptr) {
      std::string object = property;
      std::transform(object.begin(), object.end(), object.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      result->dispatch = wrap(result->dispatch, object, transcript_);
    }
    return hr;
  }

  static automation::IDispatch* wrap(automation::IDispatch* inner, std::string name,
                                     std::shared_ptr<Transcript> transcript) {
    auto* wrapped = new RecordingDispatch(inner, std::move(name), std::move(transcript));
    wrapped->AddRef();
    return wrapped;
  }

 private:
  static std::string riid_text(const automation::IID& riid) {
    // IID_NULL prints as "null" and any other IID prints as its GUID text.
    return riid == automation::IID_NULL ? "null" : automation::guid_text(riid);
  }

  automation::IDispatch* inner_;
  std::string name_;
  std::shared_ptr<Transcript> transcript_;
  std::map<automation::DISPID, std::string> properties_;
  // Atomic so that AddRef and Release on different threads keep the count exact.
  std::atomic<automation::ULONG> references_{0};
};

// Logs each runtime call and then forwards it to the system runtime unchanged.
class RecordingRuntime final : public automation::Runtime {
 public:
  automation::HRESULT co_initialize_ex(std::uint32_t flags) override {
    transcript->add(fmt::format("CoInitializeEx {:#x}", flags));
    return automation::system_runtime().co_initialize_ex(flags);
  }
  void co_uninitialize() override {
    transcript->add("CoUninitialize");
    automation::system_runtime().co_uninitialize();
  }
  automation::HRESULT clsid_from_prog_id(const char16_t* prog_id, automation::CLSID* clsid) override {
    transcript->add("CLSIDFromProgID " + automation::to_utf8(prog_id));
    return automation::system_runtime().clsid_from_prog_id(prog_id, clsid);
  }
  automation::HRESULT co_create_instance(const automation::CLSID& clsid, std::uint32_t context,
                                         const automation::IID& iid,
                                         automation::IDispatch** object) override {
    transcript->add(fmt::format("CoCreateInstance context={:#x} iid={}", context,
                                iid == automation::IID_IDispatch ? "IDispatch" : automation::guid_text(iid)));
    automation::HRESULT hr = automation::system_runtime().co_create_instance(clsid, context, iid, object);
    // The engine is wrapped before the injected failure is checked, so the object handed out with
    // a failure is also recorded and its Release shows up.
    if (automation::SUCCEEDED(hr) && *object != nullptr)
      *object = RecordingDispatch::wrap(*object, "engine", transcript);
    // A failure that still hands out its object, which the caller must release.
    if (automation::SUCCEEDED(hr) && failed_creation) return *failed_creation;
    return hr;
  }

  // Public so that a test can take its lines and call fail_reads; the wrappers hold their own
  // shared_ptr, so the transcript outlives this runtime.
  std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
  std::optional<automation::HRESULT> failed_creation;
};

}  // namespace tunelink::testing
