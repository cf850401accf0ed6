#include "server/start_server.h"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>

#include "server/app_state.h"
#include "server/control.h"
#include "server/radio.h"
#include "server/spot_routes.h"

namespace tunelink {

namespace asio = boost::asio;

namespace {

constexpr auto close_delivery_limit = std::chrono::seconds(1);

}  // namespace

ServeUntilQuit::ServeUntilQuit(HttpServer server, EventSender event_sender, Drain pages)
    : server_(std::move(server)), event_sender_(std::move(event_sender)), pages_(std::move(pages)) {}

std::uint16_t ServeUntilQuit::local_port() const { return server_.local_endpoint().port(); }

ServeUntilQuit start_server(std::string server_host, std::uint16_t port, bool secure, SharedRig shared_rig,
                            EventSender event_sender, bool local_ui, Loops loops) {
  std::shared_ptr<HttpClient> http_client = make_http_client();
  AppState state{std::move(server_host), port,        secure, std::move(shared_rig),
                 std::move(http_client), event_sender};

  auto router = std::make_shared<Router>();
  // The handlers' lambdas live as long as the router; each request gets its
  // own copy of the state.
  Drain pages;
  router->websocket_route(
      "/radio", [state, pages](Exchange& exchange) { return radio_ws_handler(exchange, state, pages); });
  install_spot_routes(*router, state, local_ui);
  router->route("/exit", {Verb::post}, [state](Exchange& exchange) { return exit_handler(exchange, state); });
  router->route("/open", {Verb::post}, [state](Exchange& exchange) { return open_handler(exchange, state); });

  asio::ip::tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
  HttpServer server(std::move(loops), endpoint, std::move(router));
  return ServeUntilQuit(std::move(server), std::move(event_sender), std::move(pages));
}

ServeUntilQuit start_server(std::string server_host, std::uint16_t port, bool secure, SharedRig shared_rig,
                            EventSender event_sender, bool local_ui, asio::any_io_executor loop) {
  return start_server(std::move(server_host), port, secure, std::move(shared_rig), std::move(event_sender),
                      local_ui, Loops{std::move(loop)});
}

asio::awaitable<void> serve_until_quit(ServeUntilQuit server) {
  auto receiver = std::make_shared<EventReceiver>(server.event_sender_.subscribe());
  // Named first: g++ 12 miscompiles a capturing temporary inside co_await.
  std::function<asio::awaitable<void>()> signal = [receiver] {
    return shutdown_signal(std::move(*receiver));
  };
  auto serving = server.server_.serve(std::move(signal));
  co_await std::move(serving);
  // The pages were told on the same Quit; give each the time to write its
  // CloseMessage. One that cannot (it stopped reading) is not waited for.
  auto delivered = server.pages_.wait_released(std::chrono::steady_clock::now() + close_delivery_limit);
  co_await std::move(delivered);
  // Whatever stopped the server, no connection is left open and silent:
  // pages that could not end, and the spot relays, are ended here.
  auto closing = server.server_.close_taken_over();
  co_await std::move(closing);
}

}  // namespace tunelink
