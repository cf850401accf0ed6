// The web server's shared state, copied into every handler that needs it,
// and the check that keeps other web sites away from the routes that act.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/event_channel.h"
#include "core/rig.h"
#include "server/http.h"

namespace tunelink {

class HttpClient;  // src/server/http_client.h

// Copies share the rig, the HTTP client and the channel; copying adds a
// sender to the channel.
struct AppState {
  std::string server_host;  // host name of the remote spot service
  std::uint16_t port = 0;   // the local listening port
  bool secure = true;       // remote URLs use "https" and "wss"
  SharedRig shared_rig;
  std::shared_ptr<HttpClient> http_client;
  EventSender event_sender;
};

// Any page the user visits may send requests to 127.0.0.1, so the routes
// that tune the radio, send datagrams or end the program serve only their
// own pages. A request without an Origin header (another local program, a
// second start) is allowed; one with an Origin header is allowed only when
// it is the local page (http://127.0.0.1:<port>, http://localhost:<port>,
// <port> being the one the request came in on) or the remote spot service
// (https://<server_host>, http:// when not `secure`).
//
//   if (!origin_allowed(ex, state)) co_return co_await ex.respond(make_response(ex.request(),
//   Status::forbidden));
bool origin_allowed(const Exchange& exchange, const AppState& state);
bool origin_allowed(const HttpRequest& request, std::uint16_t local_port, const AppState& state);

}  // namespace tunelink
