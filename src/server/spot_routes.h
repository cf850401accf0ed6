// The remote side of the local web server: the page proxy, the local web
// application folder and the spot WebSocket relays, registered on the router.
#pragma once

#include <memory>

#include "server/app_state.h"
#include "server/http.h"

namespace tunelink {

class HttpClient;

// The one HTTP client of the page proxy (an engine on each loop that uses it,
// pooled connections).
// Throws Error when it cannot be created.
std::shared_ptr<HttpClient> make_http_client();

// Registers "/submit_spot" and "/spots_ws" and, with `local_ui`, "/spots",
// then the fallback: without `local_ui` the proxy for every method; with it,
// the files of the "ui/dist" folder (GET and HEAD) with the proxy for files
// the folder lacks. The relays share one TLS context, made here. Throws
// find_ui_dist's error, or the TLS context's system_error.
void install_spot_routes(Router& router, const AppState& state, bool local_ui);

}  // namespace tunelink
