// The spot relay's messages and the conversions applied on their way
// between the browser and the remote spot service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tunelink {

// One WebSocket message of any of the five kinds. `payload` holds the text,
// the bytes or a ping/pong's data; a close carries its frame, if it had one.
struct RelayMessage {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
  };
  Kind kind = Kind::Text;
  std::string payload;
  std::optional<CloseFrame> close;
};

// Whether a close frame with `code` is passed on: 1000-1003 and 1005-1013.
bool is_relayed_close_code(std::uint16_t code);

// The message to send on for one read from the browser (to_remote_message)
// or from the remote side (to_browser_message): the same kind and content.
// A close frame whose code is not passed on throws Error.
RelayMessage to_remote_message(RelayMessage message);
RelayMessage to_browser_message(RelayMessage message);

}  // namespace tunelink
