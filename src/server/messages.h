// The JSON texts exchanged with the web page over the "/radio" WebSocket:
// the four records the program writes and the one message it reads.
//
//   auto parsed = tunelink::parse_client_message(R"(["SetRig",2])");
//   if (parsed) {
//     auto& set_rig = std::get<tunelink::SetRig>(*parsed.message);  // rig == 2
//   }
//   ws.write(tunelink::rig_status_json(status));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/rig.h"

namespace tunelink {

// The version tag the greeting carries.
inline constexpr std::string_view version_tag = TUNELINK_VERSION_TAG;

// Choose rig 1 or 2. The reader accepts 0 to 255; the rig refuses the rest.
struct SetRig {
  std::uint8_t rig = 0;

  friend bool operator==(const SetRig&, const SetRig&) = default;
};

// Set the mode by the page's name for it and the frequency in kilohertz.
struct SetModeAndFreq {
  std::string mode;
  float freq = 0;  // kilohertz, the nearest float to the number sent

  friend bool operator==(const SetModeAndFreq&, const SetModeAndFreq&) = default;
};

// Highlight a spot in WSJT-X listening on 127.0.0.1:udp_port.
struct HighlightSpot {
  std::string dx_callsign;
  std::string de_callsign;
  std::uint64_t freq = 0;  // hertz
  std::string mode;
  std::uint16_t udp_port = 0;

  friend bool operator==(const HighlightSpot&, const HighlightSpot&) = default;
};

// The page's message, tagged by "type" in object form or by the first
// element in array form.
using ClientMessage = std::variant<SetRig, SetModeAndFreq, HighlightSpot>;

// Either one message or the reason the text was rejected. The reason is for
// diagnostics only; a rejected text is used in no part.
struct ParsedClientMessage {
  std::optional<ClientMessage> message;
  std::string error;  // empty when `message` is set

  explicit operator bool() const { return message.has_value(); }
};

// Reads the whole text of one text frame. Never throws for bad input: any
// text is either exactly one valid message or a rejection.
ParsedClientMessage parse_client_message(std::string_view text);

// {"status":"connected","version":"tunelink-v1.2.0"}
std::string greeting_message_json();

// {"freq":14074000,"status":"connected","mode":"DIGI","current_rig":1}
std::string rig_status_json(const RigStatus& status);

// {"focus":true}
std::string focus_message_json();

// {"close":true}
std::string close_message_json();

}  // namespace tunelink
