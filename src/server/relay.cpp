#include "server/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/errors.h"
#include "core/log.h"
#include "server/relay_core.h"

namespace tunelink {

namespace relay_detail {

// "host", "host:port", "[v6]" or "[v6]:port".
HostPort split_host(const std::string& server_host, bool secure) {
  HostPort out{server_host, secure ? "443" : "80"};
  if (server_host.starts_with('[')) {
    std::size_t close = server_host.find(']');
    if (close != std::string::npos) {
      out.host = server_host.substr(1, close - 1);
      if (close + 1 < server_host.size() && server_host[close + 1] == ':')
        out.port = server_host.substr(close + 2);
    }
    return out;
  }
  std::size_t colon = server_host.rfind(':');
  if (colon != std::string::npos && server_host.find(':') == colon) {
    out.host = server_host.substr(0, colon);
    out.port = server_host.substr(colon + 1);
  }
  return out;
}

}  // namespace relay_detail

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using relay_detail::Side;

// Accepts the browser's WebSocket, runs spot_relay and logs its failure.
asio::awaitable<void> spot_relay_task(UpgradedConnection upgraded, std::string server_host, bool secure,
                                      std::string path, std::shared_ptr<ssl::context> tls) {
  std::optional<BrowserWebSocket> browser = co_await accept_websocket(std::move(upgraded));
  if (!browser) co_return;
  try {
    co_await spot_relay(std::move(*browser), std::move(server_host), secure, path, std::move(tls));
  } catch (const std::exception& error) {
    TL_ERROR(log::target::server, "Spot relay {} failed: {}", path, error_line(error));
  }
}

// Answers the upgrade at once and starts spot_relay_task on the connection.
// A request from a foreign page (Origin) gets 403 and nothing is started.
asio::awaitable<void> ws_relay_handler(Exchange& exchange, AppState state, std::string path,
                                       std::shared_ptr<ssl::context> tls) {
  // Another web site's page must not reach the spot service as this user.
  if (!origin_allowed(exchange, state)) {
    co_await exchange.respond(make_response(exchange.request(), Status::forbidden));
    co_return;
  }
  UpgradedConnection upgraded = exchange.take_over();
  auto executor = upgraded.stream.get_executor();
  auto task =
      spot_relay_task(std::move(upgraded), state.server_host, state.secure, std::move(path), std::move(tls));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace

std::shared_ptr<ssl::context> make_relay_tls() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_verify_mode(ssl::verify_peer);
  tls->set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
  return tls;
}

asio::awaitable<void> submit_spot_handler(Exchange& exchange, AppState state,
                                          std::shared_ptr<ssl::context> tls) {
  co_await ws_relay_handler(exchange, std::move(state), "/submit_spot", std::move(tls));
}

asio::awaitable<void> spots_ws_handler(Exchange& exchange, AppState state,
                                       std::shared_ptr<ssl::context> tls) {
  co_await ws_relay_handler(exchange, std::move(state), "/spots_ws", std::move(tls));
}

asio::awaitable<void> spot_relay(BrowserWebSocket browser_ws, std::string server_host, bool secure,
                                 std::string path, std::shared_ptr<ssl::context> tls) {
  // A message goes to the browser as one frame, in one write, however large.
  browser_ws.auto_fragment(false);
  auto wake = std::make_shared<WakeSignal>(browser_ws.get_executor());
  auto browser = std::make_shared<Side<BrowserWebSocket>>(std::move(browser_ws), std::move(wake));
  try {
    if (secure) {
      co_await relay_detail::relay_over_tls(browser, std::move(server_host), std::move(path), std::move(tls));
    } else {
      co_await relay_detail::relay_over_tcp(browser, std::move(server_host), std::move(path));
    }
  } catch (...) {
    browser->release();
    throw;
  }
}

}  // namespace tunelink