// The page proxy: a request the local server has no route for is fetched,
// as a plain GET of the same path and query, from the remote spot service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "server/app_state.h"
#include "server/http.h"

namespace tunelink {

// "http" + "s" when secure + "://" + server_host + the target's path and
// query as received ("/" for an absolute target without a path, nothing
// for an authority-form target).
std::string proxy_url(const AppState& state, std::string_view target);

// Answers with the remote status, every remote header unchanged and the
// remote body streamed as it arrives; with 400 and an empty body (and one
// ERROR "Error: " line) when the remote request fails. Never throws before
// answering. `state` is read, not copied: it must outlive the exchange, as
// the router's own copy does (every connection keeps the router).
boost::asio::awaitable<void> spots_proxy_handler(Exchange& exchange, const AppState& state);

}  // namespace tunelink
