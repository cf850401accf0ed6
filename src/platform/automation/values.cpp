// BSTR, VARIANT, GUID texts and the UTF-16 conversions.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/automation/automation.h"

namespace tunelink::automation {

namespace {

// A BSTR points just past its 32-bit length, in bytes, and is followed by a
// NUL unit, so that it also reads as a plain string.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

}  // namespace

// Allocates the prefix, the units and a NUL unit: length 3 takes 4 + 4 * 2 = 12 bytes, records 6
// in the prefix and returns the address just after it. Lengths above 1 << 28 return nullptr, so
// length * 2 fits the prefix. A null text gives zero-filled units.
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length) {
  if (length > (1u << 28)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + (length + 1) * sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  std::uint32_t bytes = length * sizeof(char16_t);
  std::memcpy(block, &bytes, kPrefix);
  auto* units = reinterpret_cast<char16_t*>(block + kPrefix);
  if (text != nullptr) {
    std::memcpy(units, text, bytes);
  } else {
    std::memset(units, 0, bytes);
  }
  units[length] = u'\0';
  return units;
}

// A null text gives nullptr, not an empty string; otherwise the length is counted up to the first
// NUL.
BSTR SysAllocString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<std::uint32_t>(std::char_traits<char16_t>::length(text)));
}

// Steps back over the prefix, so it takes only pointers returned by SysAllocStringLen or
// SysAllocString.
void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

// Reads the byte count from the prefix and halves it; nullptr counts as length 0.
std::uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - kPrefix, kPrefix);
  return bytes / sizeof(char16_t);
}

void VariantInit(VARIANT* value) {
  value->vt = VT_EMPTY;
  value->i4 = 0;
}

// A BSTR is freed and an object has Release called. Any other type besides EMPTY and I4 returns
// DISP_E_BADVARTYPE with the variant left as it was; only success resets it to VT_EMPTY.
HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  switch (value->vt) {
    case VT_EMPTY:
    case VT_I4: break;
    case VT_BSTR: SysFreeString(value->bstr); break;
    case VT_DISPATCH:
      if (value->dispatch != nullptr) value->dispatch->Release();
      break;
    default: return DISP_E_BADVARTYPE;
  }
  VariantInit(value);
  return S_OK;
}

// Uppercase hex in braces, grouped 8-4-4-4-12, with data1 to data3 written as numbers and data4
// byte by byte; parse_guid reads this form back.
std::string guid_text(const GUID& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1,
                     g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                     g.data4[6], g.data4[7]);
}

// '{' is at 0, dashes at 9, 14, 19 and 24, and '}' at 37, with either case of hex digit accepted.
// Digits are read in text order, so "{12345678-..." gives data1 0x12345678.
bool parse_guid(std::string_view text, GUID& guid) {
  // {8-4-4-4-12}
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  std::uint8_t bytes[16];
  std::size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    int value = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[pos++];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != 37) return false;
  guid.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  guid.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid.data4, bytes + 8, 8);
  return true;
}

// A high surrogate followed by a low one is joined: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, written as four bytes. A surrogate without its partner becomes U+FFFD.
std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// need counts the continuation bytes that the lead announces; a continuation byte or 0xF8 and
// above as lead gives 4. A bad, short, overlong or surrogate sequence becomes one U+FFFD and
// consumes only its lead byte, so C0 80 yields two replacements.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = byte(i);
    std::size_t need = lead < 0x80             ? 0
                       : (lead & 0xE0) == 0xC0 ? 1
                       : (lead & 0xF0) == 0xE0 ? 2
                       : (lead & 0xF8) == 0xF0 ? 3
                                               : 4;
    char32_t c = 0xFFFD;
    std::size_t length = 1;
    if (need == 0) {
      c = lead;
    } else if (need <= 3) {
      // Keeps the lead's payload bits: 0x1F for two-byte, 0x0F for three-byte and 0x07 for
      // four-byte sequences.
      char32_t value = lead & (0x3F >> need);
      bool ok = true;
      for (std::size_t k = 1; ok && k <= need; ++k) {
        ok = i + k < text.size() && (byte(i + k) & 0xC0) == 0x80;
        if (ok) value = (value << 6) | (byte(i + k) & 0x3F);
      }
      static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      if (ok && value >= kMin[need] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
        c = value;
        length = need + 1;
      }
    }
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace tunelink::automation
