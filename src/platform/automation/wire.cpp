/*
 * Encodes and frames the requests and replies of the socket protocol. Writer appends little-endian
 * integers, length-prefixed UTF-16 texts and GUIDs, and Reader reads them back from one received
 * payload. A Reader failure is sticky, so later reads fail as well. send_frame and receive_frame
 * put a four-byte little-endian length before each payload and refuse anything above kMaxMessage.
 * peer_is_same_user lets the server keep to clients of its own user.
 */
#include "platform/automation/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tunelink::automation::wire {

// Low byte first: 0x1234 is written 34 12.
void Writer::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v));
  u8(static_cast<std::uint8_t>(v >> 8));
}

void Writer::u32(std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(v >> shift));
}

// A u32 unit count and then the units, with no terminator. Reader::text refuses more than kMaxText
// units, so senders cut texts beforehand.
void Writer::text(std::u16string_view units) {
  u32(static_cast<std::uint32_t>(units.size()));
  for (char16_t unit : units) u16(unit);
}

void Writer::guid(const GUID& g) {
  u32(g.data1);
  u16(g.data2);
  u16(g.data3);
  for (std::uint8_t b : g.data4) u8(b);
}

// pos_ never passes the end, so bytes_.size() - pos_ cannot wrap. Once failed_ is set, every later
// read fails.
bool Reader::take(void* out, std::size_t n) {
  if (failed_ || bytes_.size() - pos_ < n) {
    failed_ = true;
    return false;
  }
  std::memcpy(out, bytes_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool Reader::u8(std::uint8_t& v) { return !failed_ && take(&v, 1); }

bool Reader::u16(std::uint16_t& v) {
  std::uint8_t b[2];
  if (failed_ || !take(b, 2)) return false;
  v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return true;
}

bool Reader::u32(std::uint32_t& v) {
  std::uint8_t b[4];
  if (failed_ || !take(b, 4)) return false;
  v = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
      (std::uint32_t{b[3]} << 24);
  return true;
}

bool Reader::i32(std::int32_t& v) {
  std::uint32_t u = 0;
  if (!u32(u)) return false;
  v = static_cast<std::int32_t>(u);
  return true;
}

bool Reader::text(std::u16string& units) {
  std::uint32_t count = 0;
  if (!u32(count)) return false;
  // Checked before resize, so a count the frame cannot hold allocates nothing.
  if (count > kMaxText || count * 2ull > bytes_.size() - pos_) {
    failed_ = true;
    return false;
  }
  units.resize(count);
  for (auto& unit : units) {
    std::uint16_t v = 0;
    if (!u16(v)) return false;
    unit = static_cast<char16_t>(v);
  }
  return true;
}

bool Reader::guid(GUID& g) {
  if (!u32(g.data1) || !u16(g.data2) || !u16(g.data3)) return false;
  for (auto& b : g.data4) {
    if (!u8(b)) return false;
  }
  return true;
}

namespace {

// Loops over partial sends and retries on EINTR; a return of 0 or any other error gives false.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a vanished peer is an error here, not a SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // 0: the peer closed the connection
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool send_frame(int fd, const std::vector<std::uint8_t>& payload) {
  if (payload.size() > kMaxMessage) return false;
  // One buffer, one send: a small call goes out as one segment.
  std::vector<std::uint8_t> frame(4 + payload.size());
  auto size = static_cast<std::uint32_t>(payload.size());
  // A 5-byte payload goes out as 05 00 00 00 followed by the five bytes.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(size >> (8 * i));
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return write_all(fd, frame.data(), frame.size());
}

bool receive_frame(int fd, std::vector<std::uint8_t>& payload) {
  std::uint8_t header[4];
  if (!read_all(fd, header, 4)) return false;
  std::uint32_t size = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                       (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  // Checked before resize, so a forged length allocates nothing and receive_frame returns false.
  if (size > kMaxMessage) return false;
  payload.resize(size);
  return read_all(fd, payload.data(), size);
}

// Compares the peer's uid from SO_PEERCRED with this process's effective uid; if the credentials
// cannot be read, the peer is refused.
bool peer_is_same_user(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

}  // namespace tunelink::automation::wire
