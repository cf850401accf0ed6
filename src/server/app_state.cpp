/*
 * Compares every Origin header of a request with the local page's two origins and the remote spot
 * service's origin, so that pages of other sites cannot reach the routes that act.
 */
#include "server/app_state.h"

#include <fmt/format.h>

namespace tunelink {

bool origin_allowed(const HttpRequest& request, std::uint16_t local_port, const AppState& state) {
  auto [begin, end] = request.equal_range(Field::origin);
  for (auto it = begin; it != end; ++it) {
    std::string_view origin = it->value();
    bool own = origin == fmt::format("http://127.0.0.1:{}", local_port) ||
               origin == fmt::format("http://localhost:{}", local_port) ||
               origin == fmt::format("{}://{}", state.secure ? "https" : "http", state.server_host);
    // One foreign Origin header rejects the request, even when another header matches.
    if (!own) return false;
  }
  return true;
}

bool origin_allowed(const Exchange& exchange, const AppState& state) {
  // Uses the port the connection arrived on rather than state.port.
  return origin_allowed(exchange.request(), exchange.local_port(), state);
}

}  // namespace tunelink
