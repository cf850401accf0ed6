// The WSJT-X "Status" datagram (message type 1, schema 2) by which a spot is
// highlighted in a WSJT-X listening on a local UDP port.
//
//   if (auto mode = tunelink::spot_mode_from_text("FT8")) {
//     auto datagram = tunelink::build_wsjtx_status("K1ABC", "DL1XYZ", 14074000, *mode);
//     socket.send_to(asio::buffer(datagram), endpoint);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tunelink {

// The spot's mode as the page names it.
enum class SpotMode : std::uint8_t { FT8 = 0, FT4 = 1, CW = 2, SSB = 3, DIGI = 4 };

// The mode named exactly (case and all) by the page's text, if any.
std::optional<SpotMode> spot_mode_from_text(std::string_view text);

// The page's name of the mode: "FT8", "FT4", "CW", "SSB", "DIGI".
std::string_view spot_mode_name(SpotMode mode);

// The mode text WSJT-X is sent; DIGI goes as "RTTY".
std::string_view spot_mode_wsjtx_text(SpotMode mode);

// The whole datagram. The calls go in byte for byte, unchecked; the
// frequency is the dial frequency in hertz, unchanged.
std::vector<std::uint8_t> build_wsjtx_status(std::string_view dx_call, std::string_view de_call,
                                             std::uint64_t dial_frequency, SpotMode mode);

}  // namespace tunelink
