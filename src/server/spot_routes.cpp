#include "server/spot_routes.h"

#include "server/http_client.h"
#include "server/proxy.h"
#include "server/relay.h"
#include "server/static_files.h"
#include "server/ui_dist.h"

namespace tunelink {

std::shared_ptr<HttpClient> make_http_client() { return std::make_shared<HttpClient>(); }

void install_spot_routes(Router& router, const AppState& state, bool local_ui) {
  router.websocket_route("/submit_spot", [state](Exchange& ex) { return submit_spot_handler(ex, state); });
  router.websocket_route("/spots_ws", [state](Exchange& ex) { return spots_ws_handler(ex, state); });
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
