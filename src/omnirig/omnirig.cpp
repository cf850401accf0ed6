#include "omnirig/omnirig.h"

#include <bit>
#include <exception>
#include <string>
#include <utility>

#include "core/log.h"
#include "platform/automation/messages.h"

namespace tunelink {

namespace am = automation;

namespace {

constexpr const char16_t* kProgId = u"Omnirig.OmnirigX";

// A failed automation call, with the text that tells why: the exception's
// texts for DISP_E_EXCEPTION, the error text of the result otherwise.
class AutomationError : public RigError {
 public:
  AutomationError(const std::string& message, am::HRESULT code) : RigError(message), result(code) {}
  am::HRESULT result;
};

// A property access that failed; `result` is the automation call's.
class PropertyError : public RigError {
 public:
  PropertyError(const std::string& message, am::HRESULT code) : RigError(message), result(code) {}
  am::HRESULT result;
};

// Results that say the server behind the objects is gone: the objects will
// never work again, only new ones can.
bool server_gone(am::HRESULT hr) {
  return hr == am::RPC_E_DISCONNECTED || hr == am::RPC_S_SERVER_UNAVAILABLE ||
         hr == am::RPC_E_INVALID_DATAPACKET;
}

// A VARIANT that is cleared however the conversion ends.
struct OwnedVariant {
  am::VARIANT value;
  OwnedVariant() { am::VariantInit(&value); }
  ~OwnedVariant() { am::VariantClear(&value); }
  // The value, and what it holds, move; the source is left empty.
  OwnedVariant(OwnedVariant&& other) noexcept : value(other.value) { am::VariantInit(&other.value); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
};

// The EXCEPINFO texts, freed however the call ends.
struct OwnedException {
  am::EXCEPINFO info;
  ~OwnedException() {
    am::SysFreeString(info.source);
    am::SysFreeString(info.description);
    am::SysFreeString(info.help_file);
  }
};

std::string bstr_text(am::BSTR text) {
  if (text == nullptr) return {};
  return am::to_utf8(std::u16string_view(text, am::SysStringLen(text)));
}

std::string exception_text(const am::EXCEPINFO& info) {
  std::string source = bstr_text(info.source);
  std::string description = bstr_text(info.description);
  if (description.empty()) description = am::error_text(info.scode != 0 ? info.scode : am::DISP_E_EXCEPTION);
  return source.empty() ? description : source + ": " + description;
}

am::DISPID dispid_of(am::IDispatch* object, const char16_t* name) {
  am::DISPID id = am::DISPID_UNKNOWN;
  am::HRESULT hr = object->GetIDsOfNames(am::IID_NULL, &name, 1, am::LOCALE_USER_DEFAULT, &id);
  if (am::FAILED(hr)) throw AutomationError(am::error_text(hr), hr);
  return id;
}

void invoke(am::IDispatch* object, am::DISPID id, std::uint16_t flags, am::DISPPARAMS& params,
            am::VARIANT* result) {
  OwnedException exception;
  am::HRESULT hr = object->Invoke(id, am::IID_NULL, am::LOCALE_USER_DEFAULT, flags, &params, result,
                                  &exception.info, nullptr);
  if (hr == am::DISP_E_EXCEPTION) throw AutomationError(exception_text(exception.info), hr);
  if (am::FAILED(hr)) throw AutomationError(am::error_text(hr), hr);
}

// Looks the name up anew on every access; nothing is cached.
void get_property(am::IDispatch* object, const char16_t* name, am::VARIANT& result) {
  am::DISPPARAMS none;
  invoke(object, dispid_of(object, name), am::DISPATCH_PROPERTYGET, none, &result);
}

void put_property(am::IDispatch* object, const char16_t* name, std::int32_t value) {
  am::DISPID id = dispid_of(object, name);
  am::VARIANT arg;
  am::VariantInit(&arg);
  arg.vt = am::VT_I4;
  arg.i4 = value;
  am::DISPID named = am::DISPID_PROPERTYPUT;
  am::DISPPARAMS params{&arg, &named, 1, 1};
  // The value the write returns is discarded.
  OwnedVariant ignored;
  invoke(object, id, am::DISPATCH_PROPERTYPUT, params, &ignored.value);
}

// Call inside a catch block: the failure of the call being handled becomes
// the cause.
[[noreturn]] void access_failed(const char* verb, const char16_t* name, const AutomationError& cause) {
  std::throw_with_nested(PropertyError(
      fmt::format("Failed to {} OmniRig property \"{}\"", verb, am::to_utf8(name)), cause.result));
}

// A property's value, of the variant type `type`; anything else is "Unknown
// variant".
OwnedVariant read_property(am::IDispatch* object, const char16_t* name, am::VARTYPE type) {
  OwnedVariant value;
  try {
    get_property(object, name, value.value);
  } catch (const AutomationError& error) {
    access_failed("read", name, error);
  }
  if (value.value.vt != type) throw RigError("Unknown variant");
  return value;
}

std::int32_t read_i4(am::IDispatch* object, const char16_t* name) {
  return read_property(object, name, am::VT_I4).value.i4;
}

std::string read_text(am::IDispatch* object, const char16_t* name) {
  return bstr_text(read_property(object, name, am::VT_BSTR).value.bstr);
}

DispatchPtr read_object(am::IDispatch* object, const char16_t* name) {
  OwnedVariant value = read_property(object, name, am::VT_DISPATCH);
  if (value.value.dispatch == nullptr) throw RigError("Unknown variant");
  // The VARIANT's reference becomes ours.
  DispatchPtr result(value.value.dispatch);
  value.value.vt = am::VT_EMPTY;
  return result;
}

void write_i4(am::IDispatch* object, const char16_t* name, std::int32_t value) {
  try {
    put_property(object, name, value);
  } catch (const AutomationError& error) {
    access_failed("write", name, error);
  }
}

std::int32_t mode_value(Mode mode) {
  switch (mode) {
    case Mode::CW: return 0x00800000;
    case Mode::USB: return 0x02000000;
    case Mode::LSB: return 0x04000000;
    case Mode::Data: return 0x08000000;
  }
  return 0x02000000;
}

const char* mode_text(std::int32_t value) {
  switch (static_cast<std::uint32_t>(value)) {
    case 0x00800000:
    case 0x01000000: return "CW";
    case 0x02000000:
    case 0x04000000: return "SSB";
    case 0x08000000:
    case 0x10000000: return "DIGI";
    case 0x20000000: return "AM";
    case 0x40000000: return "FM";
    default: return "Unknown";
  }
}

}  // namespace

DispatchPtr& DispatchPtr::operator=(DispatchPtr&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = std::exchange(other.object_, nullptr);
  }
  return *this;
}

void DispatchPtr::reset() {
  if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
}

OmniRigConnection::OmniRigConnection() : OmniRigConnection(am::system_runtime()) {}

OmniRigConnection::OmniRigConnection(am::Runtime& runtime, Clock now)
    : runtime_(&runtime), now_(std::move(now)) {}

OmniRigConnection::~OmniRigConnection() {
  if (com) release(*com);
}

void OmniRigConnection::release(OmniRigObjects& objects) {
  objects.engine.reset();
  objects.rig1.reset();
  objects.rig2.reset();
  end_com_init(objects.com_init);
}

void OmniRigConnection::end_com_init(const ComInit& com_init) {
  if (com_init.result == am::S_OK || com_init.result == am::S_FALSE) runtime_->co_uninitialize();
}

void OmniRigConnection::init_rig() {
  std::optional<OmniRigObjects> previous = std::exchange(com, std::nullopt);
  initialized = false;
  server_lost_ = false;
  last_attempt_ = now_();

  OmniRigObjects objects;
  if (previous) {
    // A reconnect keeps the COM initialisation and makes new objects.
    previous->engine.reset();
    previous->rig1.reset();
    previous->rig2.reset();
    objects.com_init = previous->com_init;
  } else {
    am::HRESULT hr = runtime_->co_initialize_ex(am::COINIT_MULTITHREADED | am::COINIT_DISABLE_OLE1DDE);
    if (hr != am::S_OK && hr != am::S_FALSE && hr != am::RPC_E_CHANGED_MODE) {
      TL_ERROR(log::target::omnirig, "Failed to initialize COM: {}", am::error_text(hr));
      return;
    }
    objects.com_init.result = hr;
  }

  am::CLSID clsid;
  am::HRESULT hr = runtime_->clsid_from_prog_id(kProgId, &clsid);
  if (hr != am::S_OK) {
    TL_ERROR(log::target::omnirig, "OmniRig is not installed or not registered: {}", am::error_text(hr));
    end_com_init(objects.com_init);
    return;
  }

  am::IDispatch* engine = nullptr;
  hr = runtime_->co_create_instance(clsid, am::CLSCTX_LOCAL_SERVER, am::IID_IDispatch, &engine);
  if (am::FAILED(hr)) {
    if (engine != nullptr) engine->Release();
    TL_ERROR(log::target::omnirig, "Failed to create OmniRig instance: {}", am::error_text(hr));
    end_com_init(objects.com_init);
    return;
  }
  objects.engine = DispatchPtr(engine);

  // The rig objects are what every later call uses; without them the
  // connection is not usable, so this fails like the steps before.
  try {
    objects.rig1 = read_object(objects.engine.get(), u"Rig1");
    objects.rig2 = read_object(objects.engine.get(), u"Rig2");
  } catch (const std::exception& error) {
    TL_ERROR(log::target::omnirig, "Failed to get OmniRig rig objects: {}", error_line(error));
    release(objects);
    return;
  }

  com = std::move(objects);
  initialized = true;
}

am::IDispatch* OmniRigConnection::current_rig_object() const {
  if (!com) throw RigError("OmniRig is not connected");
  return selected_rig == 1 ? com->rig1.get() : com->rig2.get();
}

void OmniRigConnection::retry_connect() {
  // Only a connection that was ever started connects again: one that was
  // never initialised is the caller's to start.
  if (!last_attempt_ || now_() - *last_attempt_ < kRetryInterval) return;
  init_rig();
}

template <typename Access>
auto OmniRigConnection::access(Access&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const PropertyError& error) {
    if (server_gone(error.result)) server_lost_ = true;
    throw;
  }
}

void OmniRigConnection::set_mode(Mode mode) {
  access([&] { write_i4(current_rig_object(), u"Mode", mode_value(mode)); });
}

void OmniRigConnection::set_rig(std::uint8_t rig) {
  if (rig != 1 && rig != 2) refuse_rig_number(rig);
  selected_rig = rig;
}

void OmniRigConnection::set_freq(Vfo vfo, std::uint32_t hz) {
  access([&] {
    write_i4(current_rig_object(), is_vfo_a(vfo) ? u"FreqA" : u"FreqB", std::bit_cast<std::int32_t>(hz));
  });
}

RigStatus OmniRigConnection::get_state() {
  // Whatever took the radio away (a failed connect, a server that ended),
  // a later poll brings it back once the server is there again.
  if (!com || server_lost_) retry_connect();
  am::IDispatch* rig = current_rig_object();
  std::uint32_t freq = 0;
  std::string status_text;
  std::int32_t mode = 0;
  access([&] {
    freq = std::bit_cast<std::uint32_t>(read_i4(rig, u"FreqA"));
    status_text = read_text(rig, u"StatusStr");
    mode = read_i4(rig, u"Mode");
  });

  RigStatus state{freq, "unknown", mode_text(mode), selected_rig};
  if (status_text == "On-line") {
    state.status = "connected";
    not_responding_count = 0;
  } else if (status_text == "Rig is not responding") {
    state.status = "disconnected";
    ++not_responding_count;
  } else if (status_text == "Port is not available") {
    state.status = "disconnected";
  }

  if (not_responding_count >= 5) {
    not_responding_count = 0;
    init_rig();
  }
  return state;
}

}  // namespace tunelink
