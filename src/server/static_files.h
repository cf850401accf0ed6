// Serving a folder's files: GET and HEAD, "index.html" for folder paths,
// byte ranges and If-Modified-Since, and a fallback for missing files.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace tunelink {

// A handler that serves files under `root`, sending requests for files it
// does not have (or paths that would leave it) to `fallback` unchanged.
// Files are read in pieces of 64 KiB.
Handler make_static_files(std::filesystem::path root, Handler fallback);

// Percent-decodes a path; nullopt for a malformed escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// Reads an HTTP date in any of the three forms a recipient must accept: the
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the RFC 850 form ("Sunday,
// 06-Nov-94 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994"), with
// libcurl's date reader, which takes a few more; nullopt for what it cannot read.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace tunelink
