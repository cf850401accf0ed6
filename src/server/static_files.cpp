/*
 * Serves files from a root folder as an HTTP handler. make_static_files wraps one shared
 * StaticFiles whose serve percent-decodes the request path and maps it inside the root. It
 * redirects folder paths that lack a final slash, substitutes index.html for folders, and hands
 * anything it cannot stat or that is no regular file to the fallback unchanged. send_file answers
 * If-Modified-Since with 304, turns a single byte range into 206 or 416, then streams the chosen
 * bytes through start_body, write_body and finish_body.
 */
#include "server/static_files.h"

#include <boost/asio/buffer.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <curl/curl.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <charconv>
#include <fstream>
#include <vector>

#include "core/media_types.h"

namespace tunelink {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One buffer of this size is allocated per response and reused for every write of the body.
constexpr std::size_t piece_size = std::size_t{64} * 1024;

// Both bounds are inclusive, so the byte count is last - first + 1: "bytes=0-499" gives 500 bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// None makes the caller send the whole file with 200; Unsatisfiable makes it answer 416.
enum class RangeResult { None, Satisfiable, Unsatisfiable };

// A single "bytes=" range; several ranges or a malformed header are ignored
// and the whole file is served.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  if (!header.starts_with("bytes=")) return RangeResult::None;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeResult::None;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  // Only a non-empty run of decimal digits that fills the whole text counts; a sign, a trailing
  // character or a value beyond 64 bits makes the header count as absent.
  auto number = [](std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
  };
  std::string_view first_text = spec.substr(0, dash);
  std::string_view last_text = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (first_text.empty()) {
    // A suffix: the last N bytes.
    if (!number(last_text, last)) return RangeResult::None;
    // For a 1000-byte file, "bytes=-200" yields 800-999 and "bytes=-5000" yields 0-999; a zero
    // suffix or an empty file cannot be met.
    if (last == 0 || size == 0) return RangeResult::Unsatisfiable;
    range.first = last >= size ? 0 : size - last;
    range.last = size - 1;
    return RangeResult::Satisfiable;
  }
  if (!number(first_text, first)) return RangeResult::None;
  if (last_text.empty()) {
    // An open end runs to the last byte: "bytes=100-" on 1000 bytes gives 100-999. On an empty
    // file the start check below answers 416.
    last = size == 0 ? 0 : size - 1;
  } else if (!number(last_text, last) || last < first) {
    return RangeResult::None;
  }
  // A start past the end is refused, but a late end is clamped: "bytes=900-5000" on 1000 bytes
  // gives 900-999.
  if (first >= size) return RangeResult::Unsatisfiable;
  range.first = first;
  range.last = std::min(last, size - 1);
  return RangeResult::Satisfiable;
}

class StaticFiles {
 public:
  StaticFiles(fs::path root, Handler fallback) : root_(std::move(root)), fallback_(std::move(fallback)) {}

  asio::awaitable<void> serve(Exchange& exchange) const {
    const HttpRequest& request = exchange.request();
    std::string_view path = exchange.path();
    std::string_view target = request.target();
    // Whatever the target holds beyond the path is kept for the redirect: target "/docs?x=1" with
    // path "/docs" is redirected to "/docs/?x=1".
    std::string_view query = target.size() > path.size() ? target.substr(path.size()) : std::string_view{};

    std::optional<fs::path> file = resolve(path);
    if (!file) co_return co_await fallback_(exchange);
    struct stat info {};
    // stat follows symbolic links, so a link inside the root is served as its target.
    if (::stat(file->c_str(), &info) != 0) co_return co_await fallback_(exchange);
    if (S_ISDIR(info.st_mode)) {
      if (!path.ends_with('/')) {
        // A folder is addressed with its final slash, so relative links work.
        HttpResponse response = make_response(request, Status::temporary_redirect);
        response.set(Field::location, fmt::format("{}/{}", path, query));
        co_return co_await exchange.respond(std::move(response));
      }
      *file /= "index.html";
      if (::stat(file->c_str(), &info) != 0) co_return co_await fallback_(exchange);
    }
    // A folder that cannot be entered, or that holds an index.html which is itself a folder, also
    // falls through to the fallback here.
    if (!S_ISREG(info.st_mode)) co_return co_await fallback_(exchange);
    co_await send_file(exchange, *file, info);
  }

 private:
  // The file a request path names inside the root; nullopt when the path
  // is malformed or would leave the root.
  std::optional<fs::path> resolve(std::string_view path) const {
    // Decoding comes before splitting, so "%2E%2E" becomes ".." and is refused below, and "%2F"
    // acts as a separator.
    std::optional<std::string> decoded = percent_decode(path);
    if (!decoded) return std::nullopt;
    fs::path file = root_;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      // Leading, doubled and "." segments add nothing: "/a//./b" maps to root/a/b.
      if (segment.empty() || segment == ".") continue;
      // ".." is refused outright rather than collapsed, so the result cannot climb above root_.
      if (segment == "..") return std::nullopt;
      file /= std::string(segment);
    }
    return file;
  }

  static asio::awaitable<void> send_file(Exchange& exchange, const fs::path& file, const struct stat& info) {
    const HttpRequest& request = exchange.request();
    std::ifstream in(file, std::ios::binary);
    // A file that stats as regular but cannot be opened, for example for lack of permission, gets
    // 404 instead of the fallback.
    if (!in) {
      co_await exchange.respond(make_response(request, Status::not_found));
      co_return;
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    std::string last_modified = http_date(info.st_mtime);

    if (auto since = request.find(Field::if_modified_since); since != request.end()) {
      std::optional<std::time_t> time = parse_http_date(since->value());
      // Both sides are whole seconds, so a file whose mtime equals the given date counts as
      // unchanged.
      if (time && info.st_mtime <= *time) {
        HttpResponse response = make_response(request, Status::not_modified);
        response.set(Field::last_modified, last_modified);
        // The 304 goes out without a Content-Length field.
        response.erase(Field::content_length);
        co_return co_await exchange.respond(std::move(response));
      }
    }

    HttpResponseHeader header;
    header.version(request.version());
    header.set(Field::content_type, content_type_for(file));
    header.set(Field::last_modified, last_modified);
    header.set(Field::accept_ranges, "bytes");
    std::uint64_t first = 0, count = size;
    header.result(Status::ok);
    if (auto range_field = request.find(Field::range); range_field != request.end()) {
      ByteRange range;
      switch (parse_range(range_field->value(), size, range)) {
        case RangeResult::None: break;
        case RangeResult::Satisfiable:
          header.result(Status::partial_content);
          header.set(Field::content_range, fmt::format("bytes {}-{}/{}", range.first, range.last, size));
          first = range.first;
          count = range.last - range.first + 1;
          break;
        case RangeResult::Unsatisfiable: {
          HttpResponse response = make_response(request, Status::range_not_satisfiable);
          response.set(Field::content_range, fmt::format("bytes */{}", size));
          co_return co_await exchange.respond(std::move(response));
        }
      }
    }

    // The declared length is the range's count even for HEAD, so HEAD reports what GET would send.
    co_await exchange.start_body(std::move(header), count);
    if (request.method() != Verb::head) {
      in.seekg(static_cast<std::streamoff>(first));
      std::vector<char> piece(piece_size);
      while (count > 0) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(count, piece_size));
        in.read(piece.data(), want);
        // A short read is fine; the loop keeps reading until count bytes have been written.
        std::streamsize got = in.gcount();
        // A file that shrank while being sent cannot meet its length.
        if (got <= 0) throw std::runtime_error("File ended early: " + file.string());
        co_await exchange.write_body(asio::buffer(piece.data(), static_cast<std::size_t>(got)));
        count -= static_cast<std::uint64_t>(got);
      }
    }
    co_await exchange.finish_body();
  }

  fs::path root_;
  Handler fallback_;
};

}  // namespace

Handler make_static_files(fs::path root, Handler fallback) {
  // Every copy of the returned handler shares this one StaticFiles, which stays alive as long as
  // any copy holds the pointer.
  auto files = std::make_shared<StaticFiles>(std::move(root), std::move(fallback));
  return [files](Exchange& exchange) { return files->serve(exchange); };
}

std::optional<std::string> percent_decode(std::string_view text) {
  boost::urls::result<boost::urls::pct_string_view> escaped =
      boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  // A malformed escape such as "%zz" or a truncated "%4" yields nullopt.
  if (!escaped) return std::nullopt;
  boost::urls::decode_view decoded = **escaped;
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    // An embedded NUL would cut the name short once it reaches stat through c_str, so it is
    // refused.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::time_t time = curl_getdate(std::string(text).c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot read.
  if (time == -1) return std::nullopt;
  return time;
}

}  // namespace tunelink
