// The local web files (--local-ui): the static-file service in front of the
// proxy, and the search for the "ui/dist" folder.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "core/dummy.h"
#include "fixtures/log_capture.h"
#include "server/app_state.h"
#include "server/proxy.h"
#include "server/spot_routes.h"
#include "server/spots_harness.h"
#include "server/static_files.h"
#include "server/ui_dist.h"

namespace tunelink::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::beast::http::verb;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tunelink-files-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the name of the folder it created.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const fs::path& path, const std::string& content) {
  // Missing parent folders are created, and empty content still leaves an empty file.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A folder served the way install_spot_routes serves ui/dist, with the
// proxy to the stand-in for missing files.
class FilesServer {
 public:
  FilesServer(const fs::path& root, const std::string& remote_host) {
    auto channel = make_event_channel();
    AppState state{remote_host,  0, true, SharedRig(std::make_unique<DummyRig>()), make_http_client(),
                   channel.first};
    auto router = std::make_shared<Router>();
    // The static-file handler answers first; anything it does not serve goes to the proxy, which
    // gets its own copy of state. Only GET and HEAD reach this fallback; the table expects other
    // methods to get 405.
    router->fallback(
        make_static_files(root, [state](Exchange& ex) { return spots_proxy_handler(ex, state); }),
        {Verb::get, Verb::head});
    server_.emplace(context_.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                    router);
    port_ = server_->local_endpoint().port();
    // The timer is set to the largest time point, so this awaitable does not finish and the server
    // keeps serving until the destructor stops the context.
    auto never = [this]() -> asio::awaitable<void> {
      asio::steady_timer timer(context_, asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      // redirect_error keeps the cancellation during shutdown from being thrown as an exception.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    asio::co_spawn(context_, server_->serve(never), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~FilesServer() {
    // The context must be stopped before the join: with the timer still pending, run() would not
    // return otherwise.
    context_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context context_;
  std::optional<HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

class StaticFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new SpotService();
    root_ = new fs::path(make_temp_dir());
    write_file(*root_ / "index.html", "<h1>root</h1>");
    write_file(*root_ / "sub" / "index.html", "<h1>sub</h1>");
    write_file(*root_ / "sub" / "app.js", "console.log(1)");
    write_file(*root_ / "ten.txt", "0123456789");
    // A space in the name tests percent-decoding of the target.
    write_file(*root_ / "a b.css", "body{}");
    // This folder has no index.html, so a request for it must fall through to the proxy.
    write_file(*root_ / "nofile" / "readme.txt", "folder without index");
    std::string big(200 * 1024 + 7, '\0');
    // Sizes of 200 KiB plus 7 bytes and a byte pattern with a period of 251 make any byte from a
    // wrong offset differ from the expected data.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    write_file(*root_ / "big.bin", big);
    // A known modification time for the conditional requests.
    struct utimbuf times {
      784111777, 784111777
    };  // Sun, 06 Nov 1994 08:49:37 GMT
    utime((*root_ / "ten.txt").c_str(), &times);
    // A sibling of the root folder, which the traversal cases below try to reach.
    write_file(root_->parent_path() / (root_->filename().string() + "-secret") / "key.txt", "secret");
  }
  static void TearDownTestSuite() {
    fs::remove_all(root_->parent_path() / (root_->filename().string() + "-secret"));
    fs::remove_all(*root_);
    delete root_;
    delete service_;
  }
  CertFileScope trust_{TestCertificates::get().ca_file.string()};
  static SpotService* service_;
  static fs::path* root_;
};
SpotService* StaticFilesTest::service_ = nullptr;
fs::path* StaticFilesTest::root_ = nullptr;

TEST_F(StaticFilesTest, Table) {
  FilesServer server(*root_, service_->host());
  // After "/.." this target names the secret sibling folder, which lies outside the root.
  std::string secret = "/../" + root_->filename().string() + "-secret/key.txt";
  struct Case {
    verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;  // "" with a status of 200 and HEAD: no body
    std::vector<std::pair<std::string, std::string>> expect_headers;
  };
  std::vector<Case> cases = {
      {verb::get, "/", {}, 200, "<h1>root</h1>", {{"Content-Type", "text/html"}}},
      {verb::get, "/index.html", {}, 200, "<h1>root</h1>", {}},
      {verb::get, "/sub/", {}, 200, "<h1>sub</h1>", {}},
      {verb::get, "/sub", {}, 307, "", {{"Location", "/sub/"}}},
      {verb::get, "/sub?x=1&y", {}, 307, "", {{"Location", "/sub/?x=1&y"}}},
      {verb::get, "/sub/app.js?v=3", {}, 200, "console.log(1)", {{"Content-Type", "text/javascript"}}},
      {verb::get, "/a%20b.css", {}, 200, "body{}", {{"Content-Type", "text/css"}}},
      {verb::head, "/ten.txt", {}, 200, "", {{"Content-Length", "10"}, {"Content-Type", "text/plain"}}},
      // Ranges and conditional requests.
      {verb::get, "/ten.txt", {{"Range", "bytes=2-5"}}, 206, "2345", {{"Content-Range", "bytes 2-5/10"}}},
      {verb::get, "/ten.txt", {{"Range", "bytes=-3"}}, 206, "789", {{"Content-Range", "bytes 7-9/10"}}},
      {verb::get, "/ten.txt", {{"Range", "bytes=8-"}}, 206, "89", {}},
      {verb::get, "/ten.txt", {{"Range", "bytes=20-"}}, 416, "", {{"Content-Range", "bytes */10"}}},
      {verb::get, "/ten.txt", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304, "", {}},
      {verb::get, "/ten.txt", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 304, "", {}},
      {verb::get,
       "/ten.txt",
       {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}},
       200,
       "0123456789",
       {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
      // Other methods never reach the files nor the fallback.
      {verb::post, "/index.html", {}, 405, "", {{"Allow", "GET,HEAD"}}},
      {verb::delete_, "/missing", {}, 405, "", {{"Allow", "GET,HEAD"}}},
      // Missing files, and paths that would leave the folder, go to the remote side.
      {verb::get, "/missing.css", {}, 404, "Not found: /missing.css", {}},
      {verb::get, "/nofile/", {}, 404, "Not found: /nofile/", {}},
      {verb::get, secret, {}, 404, "Not found: " + secret, {}},
      {verb::get, "/%2e%2e/x", {}, 404, "Not found: /%2e%2e/x", {}},
      {verb::get, "/sub/../../x", {}, 404, "Not found: /sub/../../x", {}},
      {verb::get, "/bad%zz", {}, 404, "Not found: /bad%zz", {}},
      {verb::get, "/echo?from=files", {}, 200, "", {{"Content-Type", "application/json"}}},
  };
  for (const Case& c : cases) {
    Fetched got = fetch(server.port(), c.method, c.target, c.headers);
    std::string what = std::string(boost::beast::http::to_string(c.method)) + " " + c.target;
    EXPECT_EQ(got.status, c.status) << what;
    // An empty expected body skips this check, so a 200 to HEAD is checked only by the rule below.
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << what;
    }
    // A HEAD, 304, 307 or 405 response must arrive with no body at all.
    if (c.method == verb::head || c.status == 304 || c.status == 307 || c.status == 405) {
      EXPECT_EQ(got.body, "") << what;
    }
    // Only the first value of each expected header is compared.
    for (const auto& [name, value] : c.expect_headers)
      EXPECT_EQ(got.value(name), value) << what << ": " << name;
  }
}

TEST_F(StaticFilesTest, LargeFileArrivesWhole) {
  FilesServer server(*root_, service_->host());
  std::ifstream in(*root_ / "big.bin", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Fetched got = fetch(server.port(), verb::get, "/big.bin");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.value("Content-Length"), std::to_string(expected.size()));
  // EXPECT_TRUE keeps a failure from printing both 200 KiB strings.
  EXPECT_TRUE(got.body == expected);
  // Of the 204807 bytes, the range from offset 70000 leaves 134807 to compare.
  Fetched tail = fetch(server.port(), verb::get, "/big.bin", {{"Range", "bytes=70000-"}});
  EXPECT_EQ(tail.status, 206u);
  EXPECT_TRUE(tail.body == expected.substr(70000));
}

// The routes as start_server installs them with --local-ui, on this
// repository's ui/dist.
TEST_F(StaticFilesTest, LocalUiRoutes) {
  LocalServer server(service_->host(), true);
  std::ifstream in(fs::path(source_dir()) / "ui/dist/index.html");
  std::string index((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The root page must be this repository's ui/dist/index.html, served byte for byte.
  Fetched root = fetch(server.port(), verb::get, "/");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.body, index);
  // "/spots" is always the remote service's, for every method.
  Fetched spots = fetch(server.port(), verb::post, "/spots?band=20m", {}, "{}");
  EXPECT_EQ(spots.status, 200u);
  EXPECT_EQ(spots.value("Content-Type"), "application/json");
  EXPECT_TRUE(spots.body.starts_with("[")) << spots.body;
  Fetched deleted = fetch(server.port(), verb::delete_, "/index.html");
  EXPECT_EQ(deleted.status, 405u);
  EXPECT_EQ(deleted.value("Allow"), "GET,HEAD");
  // This path must also answer 200 through the server as start_server builds it.
  EXPECT_EQ(fetch(server.port(), verb::get, "/omnirig-error").status, 200u);
}

TEST(FindUiDist, WalksUpFromTheProgramFile) {
  fs::path base = make_temp_dir();
  write_file(base / "a" / "b" / "prog", "");
  fs::path program = base / "a" / "b" / "prog";

  // Nothing yet below base; the result, if any, is above it.
  auto found_above = [&] {
    try {
      // The result counts as "above" when it does not start with base; throwing also counts, since
      // no ui/dist may exist anywhere up the tree.
      return find_ui_dist_from(program).string().rfind(base.string(), 0) != 0;
    } catch (const Error&) {
      return true;
    }
  };
  EXPECT_TRUE(found_above());

  fs::create_directories(base / "ui" / "dist");
  EXPECT_EQ(find_ui_dist_from(program), base / "ui/dist");
  // A nearer entry wins, and a plain file counts.
  write_file(base / "a" / "ui" / "dist", "");
  EXPECT_EQ(find_ui_dist_from(program), base / "a" / "ui/dist");
  fs::create_directories(base / "a" / "b" / "ui" / "dist");
  EXPECT_EQ(find_ui_dist_from(program), base / "a" / "b" / "ui/dist");
  // A dangling link counts as missing.
  fs::remove_all(base / "a" / "b" / "ui");
  fs::create_directories(base / "a" / "b" / "ui");
  // The link points to a path that does not exist, so the search passes over this level and stops
  // at a/ui/dist.
  fs::create_symlink(base / "nowhere", base / "a" / "b" / "ui" / "dist");
  EXPECT_EQ(find_ui_dist_from(program), base / "a" / "ui/dist");
  fs::remove_all(base);
}

TEST(FindUiDist, FailsAtTheRoot) {
  // An existing /ui/dist would be found, and the walk would never reach the root.
  if (fs::exists("/ui/dist")) GTEST_SKIP() << "/ui/dist exists on this machine";
  fs::path base = make_temp_dir();
  try {
    // Returning without an error is allowed; only the message of a thrown Error is checked.
    find_ui_dist_from(base / "prog");
    // Some folder above the temp dir has ui/dist: nothing to check here.
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Cannot get parent of /");
  }
  fs::remove_all(base);
}

TEST(FindUiDist, FindsThisRepositoryFromTheBuildFolder) {
  fs::path source = fs::canonical(source_dir());
  fs::path build = fs::canonical(build_dir());
  // The test is skipped when the build folder is not inside the source tree, because the upward
  // walk from the program would then miss ui/dist.
  if (build.string().rfind(source.string(), 0) != 0) GTEST_SKIP() << "build folder outside the source tree";
  EXPECT_EQ(fs::canonical(find_ui_dist()), source / "ui" / "dist");
}

TEST(StaticFileHelpers, DatesAndDecoding) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three forms of one date, and what is none of them.
  for (const auto& [text, expected] :
       std::initializer_list<std::pair<const char*, std::optional<std::time_t>>>{
           {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
           {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
           {"Sun Nov  6 08:49:37 1994", 784111777},
           {"yesterday", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_http_date(text), expected) << text;
  }
  // "%2F" decodes to "/" like any other escape.
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), std::optional<std::string>("/a b/c"));
  // A truncated escape and an encoded NUL both make the decoding fail.
  EXPECT_EQ(percent_decode("/a%2"), std::nullopt);
  EXPECT_EQ(percent_decode("/a%00"), std::nullopt);
}

}  // namespace
}  // namespace tunelink::testing
