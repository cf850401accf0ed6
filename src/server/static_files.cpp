#include "server/static_files.h"

#include <boost/asio/buffer.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <array>
#include <charconv>
#include <fstream>
#include <vector>

#include "core/media_types.h"

namespace tunelink {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t piece_size = std::size_t{64} * 1024;

constexpr std::array<const char*, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeResult { None, Satisfiable, Unsatisfiable };

// A single "bytes=" range; several ranges or a malformed header are ignored
// and the whole file is served.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  if (!header.starts_with("bytes=")) return RangeResult::None;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeResult::None;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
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
    if (last == 0 || size == 0) return RangeResult::Unsatisfiable;
    range.first = last >= size ? 0 : size - last;
    range.last = size - 1;
    return RangeResult::Satisfiable;
  }
  if (!number(first_text, first)) return RangeResult::None;
  if (last_text.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!number(last_text, last) || last < first) {
    return RangeResult::None;
  }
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
    std::string_view query = target.size() > path.size() ? target.substr(path.size()) : std::string_view{};

    std::optional<fs::path> file = resolve(path);
    if (!file) co_return co_await fallback_(exchange);
    struct stat info {};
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
    if (!S_ISREG(info.st_mode)) co_return co_await fallback_(exchange);
    co_await send_file(exchange, *file, info);
  }

 private:
  // The file a request path names inside the root; nullopt when the path
  // is malformed or would leave the root.
  std::optional<fs::path> resolve(std::string_view path) const {
    std::optional<std::string> decoded = percent_decode(path);
    if (!decoded) return std::nullopt;
    fs::path file = root_;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") return std::nullopt;
      file /= std::string(segment);
    }
    return file;
  }

  static asio::awaitable<void> send_file(Exchange& exchange, const fs::path& file, const struct stat& info) {
    const HttpRequest& request = exchange.request();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      co_await exchange.respond(make_response(request, Status::not_found));
      co_return;
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    std::string last_modified = http_date(info.st_mtime);

    if (auto since = request.find(Field::if_modified_since); since != request.end()) {
      std::optional<std::time_t> time = parse_http_date(since->value());
      if (time && info.st_mtime <= *time) {
        HttpResponse response = make_response(request, Status::not_modified);
        response.set(Field::last_modified, last_modified);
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

    co_await exchange.start_body(std::move(header), count);
    if (request.method() != Verb::head) {
      in.seekg(static_cast<std::streamoff>(first));
      std::vector<char> piece(piece_size);
      while (count > 0) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(count, piece_size));
        in.read(piece.data(), want);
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
  auto files = std::make_shared<StaticFiles>(std::move(root), std::move(fallback));
  return [files](Exchange& exchange) { return files->serve(exchange); };
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length, int& value) {
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + length, value);
    return ec == std::errc() && end == text.data() + at + length;
  };
  std::tm tm{};
  int year = 0;
  if (!number(5, 2, tm.tm_mday) || !number(12, 4, year) || !number(17, 2, tm.tm_hour) ||
      !number(20, 2, tm.tm_min) || !number(23, 2, tm.tm_sec) || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  std::string_view month = text.substr(8, 3);
  tm.tm_mon = -1;
  for (std::size_t i = 0; i < month_names.size(); ++i) {
    if (month == month_names[i]) tm.tm_mon = static_cast<int>(i);
  }
  if (tm.tm_mon < 0) return std::nullopt;
  tm.tm_year = year - 1900;
  return timegm(&tm);
}

}  // namespace tunelink
