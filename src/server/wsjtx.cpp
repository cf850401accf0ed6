#include "server/wsjtx.h"

#include <array>
#include <limits>

namespace tunelink {
namespace {

constexpr std::uint32_t magic = 0xADBCCBDA;
constexpr std::uint32_t schema = 2;
constexpr std::uint32_t status_message = 1;
// A text's byte count FF FF FF FF stands for the null text.
constexpr std::uint32_t null_text = std::numeric_limits<std::uint32_t>::max();

struct SpotModeTexts {
  std::string_view name;
  std::string_view wsjtx;
};

// Indexed by the enumeration's byte.
constexpr std::array<SpotModeTexts, 5> spot_mode_texts{{
    {"FT8", "FT8"},
    {"FT4", "FT4"},
    {"CW", "CW"},
    {"SSB", "SSB"},
    {"DIGI", "RTTY"},
}};

// Appends integers big-endian and texts with their byte counts.
class DatagramWriter {
 public:
  explicit DatagramWriter(std::size_t capacity) { bytes_.reserve(capacity); }

  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void boolean(bool value) { u8(value ? 1 : 0); }
  void u32(std::uint32_t value) { be(value, 4); }
  void u64(std::uint64_t value) { be(value, 8); }

  // The count is the number of UTF-8 bytes; texts longer than a u32 cannot
  // occur for a frame the page can send, so the count is not checked.
  void text(std::string_view utf8) {
    u32(static_cast<std::uint32_t>(utf8.size()));
    bytes_.insert(bytes_.end(), utf8.begin(), utf8.end());
  }
  void null() { u32(null_text); }

  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void be(std::uint64_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
      bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::optional<SpotMode> spot_mode_from_text(std::string_view text) {
  for (std::size_t i = 0; i < spot_mode_texts.size(); ++i) {
    if (spot_mode_texts[i].name == text) return static_cast<SpotMode>(i);
  }
  return std::nullopt;
}

std::string_view spot_mode_name(SpotMode mode) {
  return spot_mode_texts.at(static_cast<std::size_t>(mode)).name;
}

std::string_view spot_mode_wsjtx_text(SpotMode mode) {
  return spot_mode_texts.at(static_cast<std::size_t>(mode)).wsjtx;
}

std::vector<std::uint8_t> build_wsjtx_status(std::string_view dx_call, std::string_view de_call,
                                             std::uint64_t dial_frequency, SpotMode mode) {
  const std::string_view mode_text = spot_mode_wsjtx_text(mode);
  DatagramWriter out(100 + 2 * mode_text.size() + dx_call.size() + de_call.size());
  out.u32(magic);
  out.u32(schema);
  out.u32(status_message);
  out.text("WSJT-X");  // id
  out.u64(dial_frequency);
  out.text(mode_text);
  out.text(dx_call);
  out.text("0");        // report
  out.text(mode_text);  // tx_mode
  out.boolean(false);   // tx_enabled
  out.boolean(false);   // transmitting
  out.boolean(false);   // decoding
  out.u32(0);           // rx_df
  out.u32(0);           // tx_df
  out.text(de_call);
  out.text("");         // de_grid
  out.text("");         // dx_grid
  out.boolean(false);   // tx_watchdog
  out.null();           // sub_mode
  out.boolean(false);   // fast_mode
  out.u8(0);            // special_operation_mode
  out.u32(0xFFFFFFFF);  // frequency_tolerance
  out.u32(0xFFFFFFFF);  // tr_period
  out.text("Default");  // configuration_name
  out.null();           // tx_message
  return out.take();
}

}  // namespace tunelink
