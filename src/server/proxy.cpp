#include "server/proxy.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <optional>

#include "core/log.h"
#include "server/http_client.h"

namespace tunelink {

namespace asio = boost::asio;

namespace {

// The path and query of a request target, as received.
std::string_view path_and_query(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return target;
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return {};  // authority form
  std::string_view rest = target.substr(scheme_end + 3);
  std::size_t path = rest.find_first_of("/?#");
  if (path == std::string_view::npos) return "/";
  return rest.substr(path);
}

}  // namespace

std::string proxy_url(const AppState& state, std::string_view target) {
  std::string url = state.secure ? "https://" : "http://";
  url += state.server_host;
  std::string_view rest = path_and_query(target);
  // An absolute target with a query but no path still gets its "/".
  if (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) url += '/';
  url += rest;
  return url;
}

asio::awaitable<void> spots_proxy_handler(Exchange& exchange, AppState state) {
  const HttpRequest& request = exchange.request();
  // The transfer runs on this connection's own loop.
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<HttpTransfer> transfer =
      state.http_client->get(executor, proxy_url(state, request.target()));
  HttpClient::Head head;
  bool failed = false;
  try {
    head = co_await transfer->async_head();
  } catch (const HttpClientError& error) {
    TL_ERROR(log::target::server, "Error: {}", error.what());
    failed = true;
  }
  if (failed) {
    co_await exchange.respond(make_response(request, Status::bad_request));
    co_return;
  }

  // The upstream head as it came: status, reason and every header.
  HttpResponseHeader header;
  header.result(head.status);
  if (!head.reason.empty()) header.reason(head.reason);
  for (const auto& [name, value] : head.headers) header.insert(name, value);
  std::optional<std::uint64_t> length;
  if (auto found = header.find(Field::content_length); found != header.end()) {
    std::uint64_t value = 0;
    auto text = found->value();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) length = value;
  }

  // From here on a failure of the transfer cuts the browser's response
  // short: the connection ends without the rest of the body.
  std::string piece;
  bool body_expected = !bodiless_status(head.status) && request.method() != Verb::head;
  bool cut = false;
  if (body_expected) {
    try {
      piece = co_await transfer->async_read_some();
    } catch (const HttpClientError&) {
      cut = true;
    }
  }
  co_await exchange.pass_on(std::move(header), asio::buffer(piece));
  if (exchange.body_finished() || cut) co_return;
  if (length && piece.size() == *length) {
    // The whole body came with the first piece.
    co_await exchange.finish_body();
    co_return;
  }
  for (;;) {
    try {
      piece = co_await transfer->async_read_some();
    } catch (const HttpClientError&) {
      co_return;
    }
    if (piece.empty()) break;
    co_await exchange.write_body(asio::buffer(piece));
  }
  co_await exchange.finish_body();
}

}  // namespace tunelink
