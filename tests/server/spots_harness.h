// What the spot tests stand on: the stand-in spot service as a child
// process over real TLS, the real local server in-process, and small
// synchronous clients.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/event_channel.h"
#include "fixtures/loops.h"
#include "fixtures/tls_certs.h"

namespace tunelink::testing {

// The source and build folders (from the environment, else as configured).
std::string source_dir();
std::string build_dir();

// build/spotservice on a port of the system's choosing, serving ui/dist.
class SpotService {
 public:
  SpotService();
  ~SpotService();
  SpotService(const SpotService&) = delete;
  SpotService& operator=(const SpotService&) = delete;
  std::uint16_t port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A remote service the test scripts byte by byte over real TLS: it accepts
// one connection per serve(), reads the request's head and hands the
// stream to the script on a thread of its own.
class ScriptedRemote {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using Script = std::function<void(TlsStream&, const std::string& request_head)>;
  ScriptedRemote();
  ~ScriptedRemote();
  std::string host() const { return "localhost:" + std::to_string(port_); }
  void serve(Script script);
  // Waits until the script has run.
  void wait();

  // The ways a script ends its connection.
  static void write(TlsStream& stream, std::string_view bytes);
  // TLS close_notify, then the TCP connection.
  static void end_clean(TlsStream& stream);
  // The TCP connection ends (FIN) without a TLS close_notify.
  static void end_truncated(TlsStream& stream);
  // The TCP connection is reset.
  static void end_reset(TlsStream& stream);

 private:
  boost::asio::io_context context_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sets an environment variable while it lives; the value it had before
// (or its absence) comes back after.
class EnvironmentScope {
 public:
  EnvironmentScope(const char* name, const std::string& value);
  ~EnvironmentScope();
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Points SSL_CERT_FILE at a file while it lives.
class CertFileScope : public EnvironmentScope {
 public:
  explicit CertFileScope(const std::string& file) : EnvironmentScope("SSL_CERT_FILE", file) {}
};

// The local server made by start_server, served on two event loops.
class LocalServer {
 public:
  LocalServer(std::string server_host, bool local_ui);
  ~LocalServer();
  std::uint16_t port() const { return port_; }

 private:
  TestLoops loops_{2};
  std::optional<EventSender> sender_;
  std::uint16_t port_ = 0;
};

struct Fetched {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = true;  // false when the body was cut short

  // The values of a header, in order.
  std::vector<std::string> values(std::string_view name) const;
  std::string value(std::string_view name) const;
};

// One request over a fresh connection; `target` goes out as written.
Fetched fetch(std::uint16_t port, boost::beast::http::verb method, std::string target,
              std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

// A GET straight to the stand-in over TLS (not through the local server).
Fetched fetch_direct(std::uint16_t port, const std::string& target);

// The process's resident memory, in bytes.
std::size_t resident_bytes();

// The established TCP connections of this process to `port` (on any address).
std::size_t connections_to(std::uint16_t port);

using ClientWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

}  // namespace tunelink::testing
