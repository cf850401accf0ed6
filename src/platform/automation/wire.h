// The marshalling of calls between a client and a local server: frames of a
// 32-bit little-endian length and a payload of at most kMaxMessage bytes.
//
// Requests start with an operation byte:
//   Create   clsid(16)                                  -> hr, object
//   GetIds   object, lcid, count, names                 -> hr, count, dispids
//   Invoke   object, dispid, lcid, flags(16), argc, args, named count, dispids
//                                                       -> hr, result, [exception], arg error
//   Release  object                                     -> hr
// Texts are a 32-bit unit count and UTF-16LE units; a value is its VARTYPE
// and then an i32 (VT_I4), a text (VT_BSTR) or an object id (VT_DISPATCH, 0
// for none). Every count is bounded, so a bad peer cannot make either side
// allocate much.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/automation.h"

namespace tunelink::automation::wire {

inline constexpr std::uint32_t kMaxMessage = 64 * 1024;
inline constexpr std::uint32_t kMaxText = 8 * 1024;
inline constexpr std::uint32_t kMaxItems = 16;

enum class Op : std::uint8_t { Create = 1, GetIds = 2, Invoke = 3, Release = 4 };

class Writer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void text(std::u16string_view units);
  void guid(const GUID& g);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads a payload; after the first short read every later read fails too.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& v);
  bool u16(std::uint16_t& v);
  bool u32(std::uint32_t& v);
  bool i32(std::int32_t& v);
  bool text(std::u16string& units);
  bool guid(GUID& g);
  bool at_end() const { return !failed_ && pos_ == bytes_.size(); }

 private:
  bool take(void* out, std::size_t n);
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Blocking frame transfer on a stream socket. False when the peer has gone,
// the frame is too large, or the socket failed: the connection is unusable.
bool send_frame(int fd, const std::vector<std::uint8_t>& payload);
bool receive_frame(int fd, std::vector<std::uint8_t>& payload);

// True when the socket's peer runs as this process's user.
bool peer_is_same_user(int fd);

}  // namespace tunelink::automation::wire
