// The server side of the layer: a local server that listens on a Unix socket,
// creates one object of its class for each client that asks, and answers
// that client's calls on the objects it was handed.
//
//   LocalServer server(socket_path, clsid, [] { return std::make_shared<Engine>(); });
//   server.listen();
//   server.run();  // until stop()
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/automation/automation.h"

namespace tunelink::automation {

class ServerObject;

// A value as a server object sees it: nothing, VT_I4, VT_BSTR or VT_DISPATCH.
using Value = std::variant<std::monostate, std::int32_t, std::u16string, std::shared_ptr<ServerObject>>;

// What a call that returns DISP_E_EXCEPTION tells its caller.
struct Exception {
  std::u16string source;
  std::u16string description;
  HRESULT scode = E_FAIL;
};

class ServerObject {
 public:
  virtual ~ServerObject() = default;
  // DISPID_UNKNOWN for a name the object does not have.
  virtual DISPID id_of_name(std::u16string_view name) = 0;
  // `args` in the caller's order (last argument first); `named` their DISPIDs.
  virtual HRESULT invoke(DISPID id, std::uint16_t flags, std::span<const Value> args,
                         std::span<const DISPID> named, Value& result, Exception& exception) = 0;
  // A client released one reference it held.
  virtual void released() {}
};

class LocalServer {
 public:
  using Factory = std::function<std::shared_ptr<ServerObject>()>;

  LocalServer(std::string socket_path, CLSID clsid, Factory create);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Binds the socket, replacing a stale one that nobody serves; throws
  // Error when it cannot, or when another server answers there.
  void listen();
  // Serves until stop(); each client on a thread of its own.
  void run();
  // Ends run() and every client connection; callable from any thread.
  void stop();

  std::size_t open_connections();

  // When the last client connection ends, stop accepting at once: the
  // socket is removed and the listener shut in the same step that finds the
  // server idle, so a newcomer either got in before (and is served) or finds
  // nothing listening (and starts a fresh server). run() then returns.
  void retire_when_idle() { retire_when_idle_ = true; }

  // Called on a client's thread after its connection ended, with the
  // number of connections still open.
  void on_disconnect(std::function<void(std::size_t open)> callback) { on_disconnect_ = std::move(callback); }

 private:
  struct Connection;
  void serve(const std::shared_ptr<Connection>& connection);
  // Removes the socket path, once, and only while it is still the one this
  // server bound (a successor may have bound the path since). Under mutex_.
  void remove_own_socket();

  std::string socket_path_;
  CLSID clsid_;
  Factory create_;
  std::function<void(std::size_t)> on_disconnect_;
  int listen_fd_ = -1;
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
  bool socket_removed_ = false;
  bool retire_when_idle_ = false;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace tunelink::automation
