#include "server/spot_routes.h"

#include "server/http_client.h"
#include "server/proxy.h"
#include "server/relay.h"
#include "server/static_files.h"
#include "server/ui_dist.h"

namespace tunelink {

std::shared_ptr<HttpClient> make_http_client() { return std::make_shared<HttpClient>(); }

void install_spot_routes(Router& router, const AppState& state, bool local_ui) {
  // One TLS context for all the relays of this server.
  auto relay_tls = make_relay_tls();
  router.websocket_route(
      "/submit_spot", [state, relay_tls](Exchange& ex) { return submit_spot_handler(ex, state, relay_tls); });
  router.websocket_route("/spots_ws",
                         [state, relay_tls](Exchange& ex) { return spots_ws_handler(ex, state, relay_tls); });
  // The proxy reads the route's own copy of the state: a copy for every
  // request (an event sender among it, which wakes the exit watcher when it
  // goes) is a measurable part of a proxied request's cost.
  Handler proxy = [state](Exchange& ex) { return spots_proxy_handler(ex, state); };
  if (!local_ui) {
    router.fallback(std::move(proxy));
    return;
  }
  std::filesystem::path root = find_ui_dist();
  router.route("/spots", {}, proxy);
  router.fallback(make_static_files(std::move(root), std::move(proxy)), {Verb::get, Verb::head});
}

}  // namespace tunelink
