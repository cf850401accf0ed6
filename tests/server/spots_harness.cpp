#include "server/spots_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/dummy.h"
#include "core/rig.h"
#include "server/start_server.h"

namespace tunelink::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string env_or(const char* name, const char* configured) {
  const char* value = std::getenv(name);
  // An unset variable and one set to the empty string both fall back to the configured value.
  return value != nullptr && *value != '\0' ? value : configured;
}

}  // namespace

std::string source_dir() { return env_or("TUNELINK_SOURCE_DIR", TL_TEST_SOURCE_DIR); }
std::string build_dir() { return env_or("TUNELINK_BUILD_DIR", TL_TEST_BUILD_DIR); }

SpotService::SpotService() {
  const TestCertificates& certs = TestCertificates::get();
  std::string program = build_dir() + "/spotservice";
  std::string root = source_dir() + "/ui/dist";
  int out[2];
  // The child's stdout comes back through this pipe, so the parent can read the port the child
  // chose.
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    // The service goes with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The write end becomes the child's stdout, and both original descriptors are then closed, so
    // stdout is the only one left open on the pipe.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), "--port", "0", "--cert", certs.server_cert.c_str(), "--key",
          certs.server_key.c_str(), "--root", root.c_str(), "--threads", "2", static_cast<char*>(nullptr));
    // Only reached if execl fails. The parent then reads end-of-file, gets no "listening on" line,
    // and throws.
    _exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end-of-file if the
  // child dies before printing a newline.
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  unsigned port = 0;
  // With "--port 0" the child picks its own port and reports it here. For example, the line
  // "listening on 41234" sets port_ to 41234.
  if (std::sscanf(line.c_str(), "listening on %u", &port) != 1) {
    throw std::runtime_error("spotservice did not start: " + line);
  }
  port_ = static_cast<std::uint16_t>(port);
}

SpotService::~SpotService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaping the child keeps it from lingering as a zombie after the test.
    waitpid(pid_, nullptr, 0);
  }
}

// Port 0 on loopback lets the system choose a free port; the constructor reads it back from the
// bound endpoint.
ScriptedRemote::ScriptedRemote() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
  tls_.use_certificate_chain_file(TestCertificates::get().server_cert.string());
  tls_.use_private_key_file(TestCertificates::get().server_key.string(), asio::ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
}

ScriptedRemote::~ScriptedRemote() {
  beast::error_code ignored;
  // Closing the acceptor comes before the join, so a serve() thread still blocked in accept can
  // fail into its catch and end.
  acceptor_.close(ignored);
  wait();
}

void ScriptedRemote::serve(Script script) {
  // The previous thread is joined first, because move-assigning to a std::thread that is still
  // joinable calls std::terminate.
  wait();
  thread_ = std::thread([this, script = std::move(script)] {
    try {
      TlsStream stream(acceptor_.accept(), tls_);
      stream.handshake(asio::ssl::stream_base::server);
      std::string head;
      char c = 0;
      // The head is read byte by byte up to the blank line, so no body bytes are consumed; the
      // script still finds them unread on the stream.
      while (head.find("\r\n\r\n") == std::string::npos) {
        asio::read(stream, asio::buffer(&c, 1));
        head += c;
      }
      script(stream, head);
    } catch (const std::exception&) {
      // A client that went away, or the end of the test.
    }
  });
}

void ScriptedRemote::wait() {
  if (thread_.joinable()) thread_.join();
}

void ScriptedRemote::write(TlsStream& stream, std::string_view bytes) {
  // asio::write sends every byte or throws, so a script stops at the first failed write.
  asio::write(stream, asio::buffer(bytes.data(), bytes.size()));
}

namespace {

// Reads what the peer still sends until it ends, so that closing the socket
// sends no reset.
// A client that keeps its end open is left after a few quiet seconds.
void drain(tcp::socket& socket) {
  beast::error_code ec;
  char scratch[4096];
  while (!ec) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    // A timeout or a poll error (any result other than 1) ends the drain after at most three quiet
    // seconds.
    if (::poll(&ready, 1, 3000) != 1) break;
    // End-of-file or a read error sets ec, which ends the loop.
    socket.read_some(asio::buffer(scratch), ec);
  }
}

}  // namespace

void ScriptedRemote::end_clean(TlsStream& stream) {
  // One close_notify, without waiting for the peer's.
  SSL_shutdown(stream.native_handle());
  beast::error_code ec;
  // The FIN follows close_notify, so the peer sees a TLS close and then the end of TCP.
  stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
  drain(stream.next_layer());
  stream.next_layer().close(ec);
}

void ScriptedRemote::end_truncated(TlsStream& stream) {
  beast::error_code ec;
  // Only the TCP side closes, so the peer reads end-of-file with no close_notify before it.
  stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
  drain(stream.next_layer());
  stream.next_layer().close(ec);
}

void ScriptedRemote::end_reset(TlsStream& stream) {
  beast::error_code ec;
  // A linger time of zero makes close send an RST in place of a FIN, and there is deliberately no
  // drain.
  stream.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
  stream.next_layer().close(ec);
}

EnvironmentScope::EnvironmentScope(const char* name, const std::string& value) : name_(name) {
  // previous_ stays empty only when the variable was unset, so a variable that was set to "" is
  // restored to "" rather than removed.
  if (const char* previous = std::getenv(name)) previous_ = previous;
  setenv(name, value.c_str(), 1);
}

EnvironmentScope::~EnvironmentScope() {
  // name_ is the caller's pointer and was not copied, so the name must outlive the scope.
  if (previous_) {
    setenv(name_, previous_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

LocalServer::LocalServer(std::string server_host, bool local_ui) {
  auto [sender, receiver] = make_event_channel();
  SharedRig rig(std::make_unique<DummyRig>());
  ServeUntilQuit serving =
      start_server(std::move(server_host), 0, true, rig, sender, local_ui, loops_.loops());
  port_ = serving.local_port();
  // The sender is kept so the destructor can send Quit to the running server.
  sender_.emplace(std::move(sender));
  asio::co_spawn(loops_.loop(0), serve_until_quit(std::move(serving)), asio::detached);
}

LocalServer::~LocalServer() {
  // Quit is sent before the loops stop, so serve_until_quit can see it while loop 0 still runs.
  sender_->send(AppEvent::Quit);
  loops_.stop();
}

std::vector<std::string> Fetched::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    // Names compare without regard to case, and repeated headers keep the order they arrived in.
    if (boost::beast::iequals(key, name)) out.push_back(value);
  }
  return out;
}

std::string Fetched::value(std::string_view name) const {
  auto all = values(name);
  // An absent header gives the empty string; with repeats, the first value wins.
  return all.empty() ? std::string() : all.front();
}

namespace {

template <typename Stream>
Fetched exchange(Stream& stream, http::request<http::string_body>& request) {
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The default body limit is lifted, so a large file is read whole and not rejected.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A reply to HEAD carries Content-Length with no body, so the parser must skip the body or it
  // would wait for bytes that never come.
  parser.skip(request.method() == http::verb::head);
  Fetched out;
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  // An error before the head is complete throws. After the head, the partial reply is returned
  // with complete set to false.
  if (ec && !parser.is_header_done()) throw beast::system_error(ec);
  out.complete = !ec;
  auto& response = parser.get();
  out.status = response.result_int();
  for (const auto& field : response) out.headers.emplace_back(field.name_string(), field.value());
  out.body = response.body();
  return out;
}

}  // namespace

Fetched fetch(std::uint16_t port, http::verb method, std::string target,
              std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [name, value] : headers) request.insert(name, value);
  // A POST gets a body even when it is empty, so prepare_payload sends "Content-Length: 0".
  if (!body.empty() || method == http::verb::post) {
    request.body() = std::move(body);
    request.prepare_payload();
  }
  // With "Connection: close" the server ends the connection after one reply.
  request.keep_alive(false);
  return exchange(stream, request);
}

Fetched fetch_direct(std::uint16_t port, const std::string& target) {
  asio::io_context context;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(TestCertificates::get().ca_file.string());
  // The peer's chain is checked against the test CA file.
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(context, tls);
  beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The SNI name is "localhost", the same name the Host header uses.
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "localhost");
  request.keep_alive(false);
  return exchange(stream, request);
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  // The second field of statm is the count of resident pages. For example, 2500 pages at a
  // 4096-byte page size give 10240000 bytes.
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t connections_to(std::uint16_t port) {
  // The inodes of this process's sockets.
  std::set<std::string> mine;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Each socket link reads as "socket:[4711]"; taking substr(8, 13 - 9) keeps just "4711".
    if (!ec && target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
  }
  char wanted[8];
  // The kernel tables give ports as four uppercase hex digits. For example, port 8080 becomes
  // "1F90".
  std::snprintf(wanted, sizeof wanted, "%04X", static_cast<unsigned>(port));
  std::size_t count = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State "01" is TCP_ESTABLISHED. The inode check keeps only this process's sockets, since
      // the tables also list other processes' sockets.
      if (state == "01" && remote.ends_with(std::string(":") + wanted) && mine.contains(inode)) ++count;
    }
  }
  return count;
}

}  // namespace tunelink::testing
