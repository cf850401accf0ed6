// Automation on this system: the calls and value types the OmniRig back end
// makes through COM and OLE Automation, served by our own layer. Classes are
// registered per user (registration.h); a local server is reached over a Unix
// socket, and each IDispatch call on its objects is one request and one reply.
//
//   automation::CoInitializeEx(nullptr, automation::COINIT_MULTITHREADED);
//   automation::CLSID clsid;
//   automation::CLSIDFromProgID(u"Omnirig.OmnirigX", &clsid);
//   automation::IDispatch* engine = nullptr;
//   automation::CoCreateInstance(clsid, nullptr, automation::CLSCTX_LOCAL_SERVER,
//                                automation::IID_IDispatch, &engine);
//
// The names follow the calls they stand in for, so that the back end reads
// like the protocol it speaks.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tunelink::automation {

using HRESULT = std::int32_t;
using DISPID = std::int32_t;
using LCID = std::uint32_t;
using VARTYPE = std::uint16_t;
using ULONG = std::uint32_t;

constexpr HRESULT hresult(std::uint32_t code) { return static_cast<HRESULT>(code); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Every result the layer can produce; message_table.cpp holds their texts.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresult(0x80004002);
inline constexpr HRESULT E_POINTER = hresult(0x80004003);
inline constexpr HRESULT E_FAIL = hresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = hresult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hresult(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = hresult(0x80010108);
inline constexpr HRESULT RPC_E_INVALID_DATAPACKET = hresult(0x80010009);
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = hresult(0x800706BA);
inline constexpr HRESULT CO_E_NOTINITIALIZED = hresult(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = hresult(0x800401F3);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hresult(0x80040154);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = hresult(0x80080005);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresult(0x80040110);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = hresult(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = hresult(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = hresult(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = hresult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = hresult(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = hresult(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = hresult(0x80020009);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = hresult(0x8002000E);

// CoInitializeEx flags.
inline constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;
inline constexpr std::uint32_t COINIT_DISABLE_OLE1DDE = 0x4;

// CoCreateInstance contexts.
inline constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr std::uint32_t CLSCTX_LOCAL_SERVER = 0x4;

// IDispatch::Invoke flags.
inline constexpr std::uint16_t DISPATCH_METHOD = 0x1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 0x2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 0x4;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// The VARIANT kinds the layer marshals.
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;

struct GUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  friend auto operator<=>(const GUID&, const GUID&) = default;
};
using CLSID = GUID;
using IID = GUID;

inline constexpr IID IID_NULL{};
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in uppercase hexadecimal, and back.
std::string guid_text(const GUID& guid);
bool parse_guid(std::string_view text, GUID& guid);

// A length-prefixed UTF-16 string; null is the empty string.
using BSTR = char16_t*;

BSTR SysAllocString(const char16_t* text);
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length);
void SysFreeString(BSTR text);
std::uint32_t SysStringLen(BSTR text);

class IDispatch;

struct VARIANT {
  VARTYPE vt;
  union {
    std::int32_t i4;
    BSTR bstr;
    IDispatch* dispatch;
  };
};

void VariantInit(VARIANT* value);
// Frees a BSTR, releases a dispatch pointer, and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* value);

struct DISPPARAMS {
  VARIANT* args = nullptr;  // in reverse order, as Invoke expects them
  DISPID* named_args = nullptr;
  std::uint32_t arg_count = 0;
  std::uint32_t named_arg_count = 0;
};

// Filled when Invoke returns DISP_E_EXCEPTION; the caller frees the texts.
struct EXCEPINFO {
  std::uint16_t code = 0;
  BSTR source = nullptr;
  BSTR description = nullptr;
  BSTR help_file = nullptr;
  std::uint32_t help_context = 0;
  HRESULT scode = 0;
};

class IDispatch {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual HRESULT GetIDsOfNames(const IID& riid, const char16_t* const* names, std::uint32_t count, LCID lcid,
                                DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, std::uint32_t* arg_error) = 0;

 protected:
  ~IDispatch() = default;
};

// Per-thread initialisation, counted. The first call on a thread returns
// S_OK, later ones with the same model S_FALSE, one with the other model
// RPC_E_CHANGED_MODE (not counted). While any thread is initialised for the
// multithreaded apartment, uninitialised threads use objects as its members.
HRESULT CoInitializeEx(void* reserved, std::uint32_t flags);
void CoUninitialize();

// CO_E_CLASSSTRING for a ProgID that is not registered.
HRESULT CLSIDFromProgID(const char16_t* prog_id, CLSID* clsid);

// Only CLSCTX_LOCAL_SERVER and IID_IDispatch are served. Connects to the
// class's registered socket, first starting the server with its registered
// command when nothing listens there.
HRESULT CoCreateInstance(const CLSID& clsid, void* outer, std::uint32_t context, const IID& iid,
                         IDispatch** object);

// The calls above through an interface, so that a caller can be handed
// another implementation (one that counts, or one that fails).
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual HRESULT co_initialize_ex(std::uint32_t flags) = 0;
  virtual void co_uninitialize() = 0;
  virtual HRESULT clsid_from_prog_id(const char16_t* prog_id, CLSID* clsid) = 0;
  virtual HRESULT co_create_instance(const CLSID& clsid, std::uint32_t context, const IID& iid,
                                     IDispatch** object) = 0;
};

// The process's runtime: the functions above.
Runtime& system_runtime();

// UTF-16 <-> UTF-8; unpaired surrogates and invalid bytes become U+FFFD.
std::string to_utf8(std::u16string_view text);
std::u16string to_utf16(std::string_view text);

}  // namespace tunelink::automation
