/*
 * Serves one class over a Unix stream socket. listen binds the path; run accepts connections from
 * the same user and starts a thread for each. Each thread runs serve, which reads frames, lets
 * answer decode and carry out one request, and sends the reply. Objects a client creates or
 * receives sit in that connection's ObjectTable under ids it is given. mutex_ guards the
 * connection list, stopping_, each connection's open flag and the socket's removal.
 */
#include "platform/automation/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/errors.h"
#include "platform/automation/wire.h"

namespace tunelink::automation {

// The thread closes fd and clears open together under mutex_, so stop never shuts down a
// descriptor that was already closed.
struct LocalServer::Connection {
  int fd = -1;
  bool open = true;  // false once its thread has closed the socket
  std::thread thread;
};

namespace {

// The path must fit in sun_path together with its NUL, so a path exactly as long as sun_path is
// rejected.
sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw Error("Socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The objects one client holds, by the ids it knows them by.
class ObjectTable {
 public:
  std::uint32_t add(std::shared_ptr<ServerObject> object) {
    std::uint32_t id = next_++;
    objects_.emplace(id, std::move(object));
    return id;
  }
  ServerObject* find(std::uint32_t id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second.get();
  }
  // The entry is erased before released() runs, so the object is already gone from the table
  // during the callback. An unknown id returns false.
  bool release(std::uint32_t id) {
    auto it = objects_.find(id);
    if (it == objects_.end()) return false;
    auto object = std::move(it->second);
    objects_.erase(it);
    object->released();
    return true;
  }

 private:
  std::map<std::uint32_t, std::shared_ptr<ServerObject>> objects_;
  std::uint32_t next_ = 1;
};

// Only VT_EMPTY, VT_I4 and VT_BSTR arguments are accepted from a client; any other type makes the
// whole request unparsable.
bool read_value(wire::Reader& in, Value& value) {
  std::uint16_t vt = 0;
  if (!in.u16(vt)) return false;
  switch (vt) {
    case VT_EMPTY: value = std::monostate{}; return true;
    case VT_I4: {
      std::int32_t v = 0;
      if (!in.i32(v)) return false;
      value = v;
      return true;
    }
    case VT_BSTR: {
      std::u16string text;
      if (!in.text(text)) return false;
      value = std::move(text);
      return true;
    }
    default: return false;
  }
}

// Each object result is added to the table under a new id, so returning one object twice gives the
// client two ids to release. A null object goes out as id 0.
void write_value(wire::Writer& out, const Value& value, ObjectTable& objects) {
  if (std::holds_alternative<std::int32_t>(value)) {
    out.u16(VT_I4);
    out.i32(std::get<std::int32_t>(value));
  } else if (const auto* text = std::get_if<std::u16string>(&value)) {
    out.u16(VT_BSTR);
    out.text(std::u16string_view(*text).substr(0, wire::kMaxText));
  } else if (const auto* object = std::get_if<std::shared_ptr<ServerObject>>(&value)) {
    out.u16(VT_DISPATCH);
    out.u32(*object ? objects.add(*object) : 0);
  } else {
    out.u16(VT_EMPTY);
  }
}

// One request; false when it does not parse, which ends the connection.
bool answer(const std::vector<std::uint8_t>& bytes, wire::Writer& out, ObjectTable& objects,
            const CLSID& clsid, const LocalServer::Factory& create) {
  // Every reply starts with an HRESULT. Create then adds an id, GetIds the count and DISPIDs, and
  // Invoke a value, an exception block on DISP_E_EXCEPTION and a trailing u32. The at_end checks
  // require each request to be read to its last byte.
  wire::Reader in(bytes);
  std::uint8_t op = 0;
  if (!in.u8(op)) return false;
  switch (static_cast<wire::Op>(op)) {
    case wire::Op::Create: {
      GUID wanted;
      if (!in.guid(wanted) || !in.at_end()) return false;
      // A request for another class is answered rather than refused, so the connection stays open
      // and gets id 0.
      if (wanted != clsid) {
        out.i32(REGDB_E_CLASSNOTREG);
        out.u32(0);
        return true;
      }
      out.i32(S_OK);
      out.u32(objects.add(create()));
      return true;
    }
    case wire::Op::GetIds: {
      std::uint32_t id = 0, lcid = 0, count = 0;
      // A count of 0 or above wire::kMaxItems is refused before the vector is sized, so a forged
      // count allocates nothing.
      if (!in.u32(id) || !in.u32(lcid) || !in.u32(count) || count == 0 || count > wire::kMaxItems)
        return false;
      std::vector<std::u16string> names(count);
      for (auto& name : names) {
        if (!in.text(name)) return false;
      }
      if (!in.at_end()) return false;
      ServerObject* object = objects.find(id);
      // Every name is looked up even after one fails, so the caller gets the known DISPIDs next to
      // DISPID_UNKNOWN for the rest. An unknown object id answers RPC_E_DISCONNECTED with all of
      // them unknown.
      std::vector<DISPID> ids(count, DISPID_UNKNOWN);
      HRESULT hr = object == nullptr ? RPC_E_DISCONNECTED : S_OK;
      if (object != nullptr) {
        for (std::uint32_t i = 0; i < count; ++i) {
          ids[i] = object->id_of_name(names[i]);
          if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
      }
      out.i32(hr);
      out.u32(count);
      for (DISPID d : ids) out.i32(d);
      return true;
    }
    case wire::Op::Invoke: {
      std::uint32_t id = 0, lcid = 0, argc = 0, named_count = 0;
      std::int32_t dispid = 0;
      std::uint16_t flags = 0;
      if (!in.u32(id) || !in.i32(dispid) || !in.u32(lcid) || !in.u16(flags) || !in.u32(argc) ||
          argc > wire::kMaxItems) {
        return false;
      }
      std::vector<Value> args(argc);
      for (auto& arg : args) {
        if (!read_value(in, arg)) return false;
      }
      if (!in.u32(named_count) || named_count > argc) return false;
      std::vector<DISPID> named(named_count);
      for (auto& n : named) {
        if (!in.i32(n)) return false;
      }
      if (!in.at_end()) return false;
      ServerObject* object = objects.find(id);
      Value result;
      Exception exception;
      HRESULT hr = object == nullptr ? RPC_E_DISCONNECTED
                                     : object->invoke(dispid, flags, args, named, result, exception);
      out.i32(hr);
      // A failed call sends an empty value in place of its result, so nothing it left in result is
      // sent or added to the table.
      write_value(out, SUCCEEDED(hr) ? result : Value{}, objects);
      if (hr == DISP_E_EXCEPTION) {
        out.u16(0);
        out.text(std::u16string_view(exception.source).substr(0, wire::kMaxText));
        out.text(std::u16string_view(exception.description).substr(0, wire::kMaxText));
        out.text(u"");
        out.u32(0);
        out.i32(exception.scode);
      }
      out.u32(0);
      return true;
    }
    case wire::Op::Release: {
      std::uint32_t id = 0;
      if (!in.u32(id) || !in.at_end()) return false;
      out.i32(objects.release(id) ? S_OK : RPC_E_DISCONNECTED);
      return true;
    }
  }
  return false;
}

}  // namespace

LocalServer::LocalServer(std::string socket_path, CLSID clsid, Factory create)
    : socket_path_(std::move(socket_path)), clsid_(clsid), create_(std::move(create)) {}

LocalServer::~LocalServer() {
  stop();
  for (auto& connection : connections_) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  if (listen_fd_ >= 0) {
    std::lock_guard lock(mutex_);
    remove_own_socket();
    ::close(listen_fd_);
  }
}

// socket_removed_ is set before the check, so a second call does nothing even when the first found
// another file at the path. A successor's socket has a different inode and is left in place.
void LocalServer::remove_own_socket() {
  if (socket_removed_) return;
  socket_removed_ = true;
  struct stat info {};
  if (::lstat(socket_path_.c_str(), &info) == 0 && info.st_dev == socket_device_ &&
      info.st_ino == socket_inode_)
    ::unlink(socket_path_.c_str());
}

// The umask holds only across bind, so the socket file is created owner-only, and it is restored
// on every way out. On EADDRINUSE, a probe connect tells a live server (throw) from a leftover
// socket (unlinked, then bound again).
void LocalServer::listen() {
  sockaddr_un address = socket_address(socket_path_);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(fmt::format("Cannot create a socket: {}", std::generic_category().message(errno)));
  // Only this user may connect; the folder should already see to that.
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (bound != 0 && errno == EADDRINUSE) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool served = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (served) {
      ::umask(old_mask);
      ::close(fd);
      throw Error("Another server already listens on " + socket_path_);
    }
    // Only a socket nobody serves is replaced; anything else at the path
    // (a file given by mistake) stays, and binding fails.
    struct stat info {};
    if (::lstat(socket_path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      ::unlink(socket_path_.c_str());
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      // Keeps the failure reported as address in use rather than whatever errno lstat left behind.
      errno = EADDRINUSE;
    }
  }
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    throw Error(fmt::format("Cannot bind {}: {}", socket_path_, std::generic_category().message(bind_errno)));
  }
  if (::listen(fd, 16) != 0) {
    ::close(fd);
    throw Error(fmt::format("Cannot listen on {}: {}", socket_path_, std::generic_category().message(errno)));
  }
  struct stat info {};
  if (::lstat(socket_path_.c_str(), &info) == 0) {
    socket_device_ = info.st_dev;
    socket_inode_ = info.st_ino;
  }
  listen_fd_ = fd;
}

void LocalServer::run() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Running out of descriptors or memory is retried; any other error ends run.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) continue;
      return;
    }
    if (!wire::peer_is_same_user(fd)) {
      ::close(fd);
      continue;
    }
    // Connections that have ended are joined here, so that a server that
    // runs for long keeps no threads of past clients.
    std::vector<std::shared_ptr<Connection>> ended;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Ended threads are joined after the lock is released. A thread marked ended may still be
      // running on_disconnect_, which may call open_connections or stop, and both of those take
      // mutex_.
      auto split = std::stable_partition(connections_.begin(), connections_.end(),
                                         [](const auto& c) { return c->open; });
      ended.assign(split, connections_.end());
      connections_.erase(split, connections_.end());
      auto connection = std::make_shared<Connection>();
      connection->fd = fd;
      connections_.push_back(connection);
      // The connection is listed before its thread starts, under the same lock that checked
      // stopping_, so a stop either turned this client away above or will shut it down. The lambda
      // holds a shared_ptr, so the Connection outlives its removal from the list.
      connection->thread = std::thread([this, connection] { serve(connection); });
    }
    for (auto& connection : ended) connection->thread.join();
  }
}

// Only shutdown, never close, so each descriptor stays valid for the thread that owns it and is
// closed there.
void LocalServer::stop() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  // shutdown wakes the blocked accept and every blocked receive.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  for (auto& connection : connections_) {
    if (connection->open) ::shutdown(connection->fd, SHUT_RDWR);
  }
}

std::size_t LocalServer::open_connections() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->open; }));
}

void LocalServer::serve(const std::shared_ptr<Connection>& connection) {
  // Destroyed when serve returns, dropping this connection's references without calling released()
  // on them.
  ObjectTable objects;
  std::vector<std::uint8_t> request;
  // The loop ends when the peer closes, a frame is too large or cut short, a request does not
  // parse, or a reply cannot be sent.
  while (wire::receive_frame(connection->fd, request)) {
    wire::Writer reply;
    if (!answer(request, reply, objects, clsid_, create_)) break;
    if (!wire::send_frame(connection->fd, reply.bytes())) break;
  }
  std::size_t open = 0;
  {
    std::lock_guard lock(mutex_);
    connection->open = false;
    ::close(connection->fd);
    open = static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->open; }));
    // Counted in the same locked step that marks this connection closed, so of connections ending
    // together only the last sees zero.
    if (open == 0 && retire_when_idle_ && !stopping_) {
      // Idle: from here on nobody can connect by the path, and whoever is
      // still queued on the listener is turned away when it closes.
      stopping_ = true;
      remove_own_socket();
      ::shutdown(listen_fd_, SHUT_RDWR);
    }
  }
  // Called outside the lock, so the callback can use open_connections or stop.
  if (on_disconnect_) on_disconnect_(open);
}

}  // namespace tunelink::automation
