/*
 * Checks close codes on messages relayed between the browser and the remote service, otherwise
 * passing each message on unchanged; both directions share one check and differ only in the
 * direction named in the error.
 */
#include "server/relay_messages.h"

#include <fmt/format.h>

#include "core/errors.h"

namespace tunelink {

bool is_relayed_close_code(std::uint16_t code) { return code >= 1000 && code <= 1013 && code != 1004; }

namespace {

RelayMessage pass_on(RelayMessage message, const char* direction) {
  // A close with no frame passes, since only a present code is checked.
  if (message.kind == RelayMessage::Kind::Close && message.close &&
      !is_relayed_close_code(message.close->code)) {
    throw Error(fmt::format("Unsupported close code {} {}", message.close->code, direction));
  }
  return message;
}

}  // namespace

RelayMessage to_remote_message(RelayMessage message) {
  return pass_on(std::move(message), "from the browser");
}

RelayMessage to_browser_message(RelayMessage message) {
  return pass_on(std::move(message), "from the remote service");
}

}  // namespace tunelink
