#include "server/proxy.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>
#include <optional>

#include "core/log.h"
#include "server/http_client.h"

namespace tunelink {

namespace asio = boost::asio;

namespace {

// The reason phrase that goes with `status` where the upstream status line
// had none.
std::string_view standard_reason(unsigned status) {
  std::string_view known = boost::beast::http::obsolete_reason(static_cast<Status>(status));
  if (known != "<unknown-status>") return known;
  switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    default: return "Server Error";
  }
}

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

// The upstream head as it came: status, reason and every header, with two
// exceptions. A body framed both ways is framed by its Transfer-Encoding
// (RFC 9112 section 6.3), so its Content-Length goes; the body is passed on
// as its transfer coding says. A status line without a reason phrase gets
// the standard one for its code, or its class's name for a code without one.
HttpResponseHeader passed_on_header(const HttpClient::Head& head) {
  HttpResponseHeader header;
  header.result(head.status);
  if (!head.reason.empty()) {
    header.reason(head.reason);
  } else {
    header.reason(standard_reason(head.status));
  }
  for (const auto& [name, value] : head.headers) header.insert(name, value);
  if (header.count(Field::transfer_encoding) != 0) header.erase(Field::content_length);
  return header;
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

asio::awaitable<void> spots_proxy_handler(Exchange& exchange, const AppState& state) {
  const HttpRequest& request = exchange.request();
  // The transfer runs on this connection's own loop.
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<HttpTransfer> transfer =
      state.http_client->get(executor, proxy_url(state, request.target()));
  // A browser that leaves while the remote side has not answered yet takes
  // the transfer, and its upstream connection, with it.
  auto browser_gone = std::make_shared<bool>(false);
  exchange.watch_peer([browser_gone, weak = std::weak_ptr<HttpTransfer>(transfer)] {
    *browser_gone = true;
    if (auto dropped = weak.lock()) dropped->cancel();
  });
  HttpClient::Head head;
  bool failed = false;
  try {
    head = co_await transfer->async_head();
  } catch (const HttpClientError& error) {
    if (*browser_gone) co_return;  // nobody to answer
    TL_ERROR(log::target::server, "Error: {}", error.what());
    failed = true;
  }
  if (failed) {
    co_await exchange.respond(make_response(request, Status::bad_request));
    co_return;
  }
  HttpResponseHeader header = passed_on_header(head);
  std::optional<std::uint64_t> length;
  if (auto found = header.find(Field::content_length); found != header.end()) {
    std::uint64_t value = 0;
    auto text = found->value();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) length = value;
  }

  // From here on a failure of the transfer cuts the browser's response
  // short: the connection ends without the rest of the body. The head goes
  // out as soon as it is complete, with the first piece of the body only
  // when that has come too: a remote side that streams (server-sent events,
  // a long poll) reaches the browser as it sends.
  std::string piece;
  bool body_expected = !bodiless_status(head.status) && request.method() != Verb::head;
  bool cut = false;
  if (body_expected && transfer->piece_ready()) {
    try {
      piece = co_await transfer->async_read_some();
    } catch (const HttpClientError&) {
      cut = true;
    }
    // The whole (empty) body has come and gone.
    if (!cut && piece.empty()) body_expected = false;
  }
  co_await exchange.pass_on(std::move(header), asio::buffer(piece));
  if (exchange.body_finished() || cut) co_return;
  if (!body_expected || (length && piece.size() == *length)) {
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
