#include "server/proxy.h"

#include <boost/asio/buffer.hpp>

#include <charconv>

#include "platform/log.h"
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

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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
  std::shared_ptr<HttpTransfer> transfer = state.http_client->get(proxy_url(state, request.target()));
  HttpClient::Head head;
  bool failed = false;
  try {
    head = co_await transfer->async_head();
  } catch (const HttpClientError& error) {
    TL_ERROR(log::target::server, "Error: {}", error.what());
    failed = true;
  }
  if (failed) {
    HttpResponse response;
    response.version(request.version());
    response.result(Status::bad_request);
    co_await exchange.respond(std::move(response));
    co_return;
  }

  HttpResponseHeader header;
  header.version(request.version());
  header.result(head.status);
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "content-length")) {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) content_length = length;
    } else if (iequals(name, "transfer-encoding")) {
      chunked = true;
    }
    header.insert(name, value);
  }
  // A response that has no body by its status goes out whole, as it came.
  if (head.status < 200 || head.status == 204 || head.status == 304) {
    HttpResponse response(std::move(header));
    co_await exchange.respond(std::move(response));
    co_return;
  }
  if (chunked) content_length.reset();
  if (request.method() == Verb::head) {
    co_await exchange.start_body(std::move(header), content_length);
    co_await exchange.finish_body();
    co_return;
  }
  std::string piece = co_await transfer->async_read_some();
  if (content_length && piece.size() == *content_length) {
    // The whole body came as the first piece: it goes out with the head.
    HttpResponse response(std::move(header));
    response.body() = std::move(piece);
    co_await exchange.respond(std::move(response));
    co_return;
  }
  co_await exchange.start_body(std::move(header), content_length);
  while (!piece.empty()) {
    co_await exchange.write_body(asio::buffer(piece));
    piece = co_await transfer->async_read_some();
  }
  co_await exchange.finish_body();
}

}  // namespace tunelink
