// The client side: ProgID lookup, object creation over a local server's
// socket, and the dispatch proxies whose calls are marshalled over it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/apartment.h"
#include "platform/automation/automation.h"
#include "platform/automation/registration.h"
#include "platform/automation/wire.h"

extern char** environ;

namespace tunelink::automation {

namespace {

// How long a server started from its registration may take to listen.
constexpr int kStartTimeoutMs = 10'000;
// Object creation: tries, the pause before each further try (growing with
// the count), and how long the server may take to answer.
constexpr int kCreateAttempts = 4;
constexpr int kCreatePauseMs = 50;
constexpr int kCreateReplyTimeoutMs = 10'000;

// One connection to a server process, shared by every proxy made on it.
// Calls are serialised: one request, then its reply.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel() { ::close(fd_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // S_OK with the reply in `reply`, or the failure that ended the connection.
  // A request too large for one message is refused before anything is sent,
  // so the connection stays in step.
  HRESULT call(const wire::Writer& request, std::vector<std::uint8_t>& reply) {
    std::lock_guard lock(mutex_);
    if (broken_) return RPC_E_DISCONNECTED;
    if (request.bytes().size() > wire::kMaxMessage) return E_INVALIDARG;
    if (!wire::send_frame(fd_, request.bytes()) || !wire::receive_frame(fd_, reply)) {
      broken_ = true;
      // Nothing more can arrive on it; a later call fails at once.
      ::shutdown(fd_, SHUT_RDWR);
      return RPC_S_SERVER_UNAVAILABLE;
    }
    return S_OK;
  }

  // A reply that does not parse leaves the stream out of step.
  HRESULT bad_reply() {
    std::lock_guard lock(mutex_);
    broken_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return RPC_E_INVALID_DATAPACKET;
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
};

class Proxy final : public IDispatch {
 public:
  Proxy(std::shared_ptr<Channel> channel, std::uint32_t object)
      : channel_(std::move(channel)), object_(object) {}

  ULONG AddRef() override { return ++references_; }

  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0) {
      // Like a remote release: the server drops its object; a failure there
      // (a vanished server) changes nothing for us.
      wire::Writer request;
      request.u8(static_cast<std::uint8_t>(wire::Op::Release));
      request.u32(object_);
      std::vector<std::uint8_t> reply;
      channel_->call(request, reply);
      delete this;
    }
    return left;
  }

  HRESULT GetIDsOfNames(const IID& riid, const char16_t* const* names, std::uint32_t count, LCID lcid,
                        DISPID* ids) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count == 0 || count > wire::kMaxItems) return E_INVALIDARG;
    if (HRESULT hr = apartment_check(); FAILED(hr)) return hr;
    wire::Writer request;
    request.u8(static_cast<std::uint8_t>(wire::Op::GetIds));
    request.u32(object_);
    request.u32(lcid);
    request.u32(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (names[i] == nullptr) return E_POINTER;
      std::u16string_view name(names[i]);
      if (name.size() > wire::kMaxText) return E_INVALIDARG;
      request.text(name);
    }
    std::vector<std::uint8_t> bytes;
    if (HRESULT hr = channel_->call(request, bytes); FAILED(hr)) return hr;
    wire::Reader reply(bytes);
    std::int32_t hr = 0;
    std::uint32_t returned = 0;
    if (!reply.i32(hr) || !reply.u32(returned) || returned != count) return channel_->bad_reply();
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!reply.i32(ids[i])) return channel_->bad_reply();
    }
    if (!reply.at_end()) return channel_->bad_reply();
    return hr;
  }

  HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* exception, std::uint32_t* arg_error) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (params == nullptr) return E_POINTER;
    if (params->arg_count > wire::kMaxItems || params->named_arg_count > params->arg_count)
      return E_INVALIDARG;
    if ((params->arg_count > 0 && params->args == nullptr) ||
        (params->named_arg_count > 0 && params->named_args == nullptr)) {
      return E_POINTER;
    }
    if (HRESULT hr = apartment_check(); FAILED(hr)) return hr;
    wire::Writer request;
    request.u8(static_cast<std::uint8_t>(wire::Op::Invoke));
    request.u32(object_);
    request.i32(id);
    request.u32(lcid);
    request.u16(flags);
    request.u32(params->arg_count);
    for (std::uint32_t i = 0; i < params->arg_count; ++i) {
      const VARIANT& arg = params->args[i];
      request.u16(arg.vt);
      switch (arg.vt) {
        case VT_EMPTY: break;
        case VT_I4: request.i32(arg.i4); break;
        case VT_BSTR: {
          std::u16string_view text(arg.bstr == nullptr ? u"" : arg.bstr, SysStringLen(arg.bstr));
          if (text.size() > wire::kMaxText) return E_INVALIDARG;
          request.text(text);
          break;
        }
        default:
          // Objects are not passed to the server; neither is any other kind.
          if (arg_error != nullptr) *arg_error = i;
          return DISP_E_BADVARTYPE;
      }
    }
    request.u32(params->named_arg_count);
    for (std::uint32_t i = 0; i < params->named_arg_count; ++i) request.i32(params->named_args[i]);

    std::vector<std::uint8_t> bytes;
    if (HRESULT hr = channel_->call(request, bytes); FAILED(hr)) return hr;
    return read_invoke_reply(bytes, result, exception, arg_error);
  }

 private:
  HRESULT read_invoke_reply(const std::vector<std::uint8_t>& bytes, VARIANT* result, EXCEPINFO* exception,
                            std::uint32_t* arg_error) {
    wire::Reader reply(bytes);
    std::int32_t hr = 0;
    std::uint16_t vt = 0;
    if (!reply.i32(hr) || !reply.u16(vt)) return channel_->bad_reply();
    VARIANT value;
    VariantInit(&value);
    switch (vt) {
      case VT_EMPTY: break;
      case VT_I4:
        if (!reply.i32(value.i4)) return channel_->bad_reply();
        value.vt = VT_I4;
        break;
      case VT_BSTR: {
        std::u16string text;
        if (!reply.text(text)) return channel_->bad_reply();
        value.bstr = SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
        if (value.bstr == nullptr) return E_OUTOFMEMORY;
        value.vt = VT_BSTR;
        break;
      }
      case VT_DISPATCH: {
        std::uint32_t object = 0;
        if (!reply.u32(object)) return channel_->bad_reply();
        value.vt = VT_DISPATCH;
        value.dispatch = object == 0 ? nullptr : new Proxy(channel_, object);
        if (value.dispatch != nullptr) value.dispatch->AddRef();
        break;
      }
      default: return channel_->bad_reply();
    }
    EXCEPINFO info;
    std::u16string source, description, help_file;
    bool has_exception = hr == DISP_E_EXCEPTION;
    if (has_exception &&
        (!reply.u16(info.code) || !reply.text(source) || !reply.text(description) || !reply.text(help_file) ||
         !reply.u32(info.help_context) || !reply.i32(info.scode))) {
      return discard(value);
    }
    std::uint32_t failed_arg = 0;
    if (!reply.u32(failed_arg) || !reply.at_end()) return discard(value);
    if (result != nullptr) {
      *result = value;
    } else {
      VariantClear(&value);
    }
    if (has_exception && exception != nullptr) {
      auto alloc = [](const std::u16string& text) {
        return text.empty() ? nullptr
                            : SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
      };
      info.source = alloc(source);
      info.description = alloc(description);
      info.help_file = alloc(help_file);
      *exception = info;
    }
    if (arg_error != nullptr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND))
      *arg_error = failed_arg;
    return hr;
  }

  // The channel is marked broken first, so that releasing an object the
  // reply handed out sends nothing more over a stream that is out of step.
  HRESULT discard(VARIANT& value) {
    HRESULT hr = channel_->bad_reply();
    VariantClear(&value);
    return hr;
  }

  std::shared_ptr<Channel> channel_;
  std::uint32_t object_;
  std::atomic<ULONG> references_{0};
};

// -1 with errno set when nothing accepts on `path`.
int connect_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The descriptor on which a server started from its registration reports
// that it listens (TUNELINK_AUTOMATION_READY_FD).
constexpr int kReadyFd = 3;

// In the child, between fork and exec: standard input, output and error
// become /dev/null, `ready` becomes kReadyFd, and every other descriptor is
// closed. The server outlives us, so it must hold nothing of ours: not our
// listening sockets (the port would stay taken after we end), not our
// standard error (whoever reads it would wait for the server to end). Closing
// everything here, rather than marking each descriptor close-on-exec where it
// is opened, also covers what libraries open without the flag. Only
// async-signal-safe calls.
void settle_child_descriptors(int ready) {
  // Out of the way of 0-3 first, whatever the parent had open there.
  ready = ::fcntl(ready, F_DUPFD, kReadyFd + 1);
  int null = ::open("/dev/null", O_RDWR);
  if (ready < 0 || null < 0) ::_exit(127);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd && ::dup2(null, fd) < 0) ::_exit(127);
  }
  if (::dup2(ready, kReadyFd) < 0) ::_exit(127);
  if (::close_range(kReadyFd + 1, ~0U, 0) != 0) {
    // Kernels before 5.9: every descriptor up to the limit.
    rlimit limit{};
    rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur
                                                                                            : rlim_t{65536};
    for (rlim_t fd = kReadyFd + 1; fd < end; ++fd) ::close(static_cast<int>(fd));
  }
}

// What we changed for ourselves is not the server's: it starts with no
// signal blocked and SIGPIPE at its default.
void reset_child_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child has one thread
  ::signal(SIGPIPE, SIG_DFL);
}

// Starts the registered server, detached from us, and waits until it says it
// listens: it writes one byte to the descriptor named in
// TUNELINK_AUTOMATION_READY_FD. True when that byte came.
bool start_server(const std::vector<std::string>& command) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  std::string ready = "TUNELINK_AUTOMATION_READY_FD=" + std::to_string(kReadyFd);

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TUNELINK_AUTOMATION_READY_FD=", 29) != 0) envp.push_back(*e);
  }
  envp.push_back(ready.data());
  envp.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (child == 0) {
    // The server outlives this call and must not become our zombie: a
    // second fork hands it to init.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    settle_child_descriptors(pipe_fds[1]);
    reset_child_signals();
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pollfd wait{pipe_fds[0], POLLIN, 0};
  int ready_count = 0;
  do {
    ready_count = ::poll(&wait, 1, kStartTimeoutMs);
  } while (ready_count < 0 && errno == EINTR);
  char byte = 0;
  bool started = ready_count == 1 && ::read(pipe_fds[0], &byte, 1) == 1;
  ::close(pipe_fds[0]);
  return started;
}

class SystemRuntime final : public Runtime {
 public:
  HRESULT co_initialize_ex(std::uint32_t flags) override { return CoInitializeEx(nullptr, flags); }
  void co_uninitialize() override { CoUninitialize(); }
  HRESULT clsid_from_prog_id(const char16_t* prog_id, CLSID* clsid) override {
    return CLSIDFromProgID(prog_id, clsid);
  }
  HRESULT co_create_instance(const CLSID& clsid, std::uint32_t context, const IID& iid,
                             IDispatch** object) override {
    return CoCreateInstance(clsid, nullptr, context, iid, object);
  }
};

}  // namespace

HRESULT CLSIDFromProgID(const char16_t* prog_id, CLSID* clsid) {
  if (prog_id == nullptr || clsid == nullptr) return E_INVALIDARG;
  auto registration = find_registration(to_utf8(prog_id));
  if (!registration) return CO_E_CLASSSTRING;
  *clsid = registration->clsid;
  return S_OK;
}

HRESULT CoCreateInstance(const CLSID& clsid, void* outer, std::uint32_t context, const IID& iid,
                         IDispatch** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (HRESULT hr = apartment_check(); FAILED(hr)) return hr;
  if ((context & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  auto registration = find_registration(clsid);
  if (!registration) return REGDB_E_CLASSNOTREG;
  if (iid != IID_IDispatch) return E_NOINTERFACE;

  // A server that ends when idle may be on its way out just as we come:
  // its socket is gone, refuses, or hangs up before the instance exists.
  // Each of those is tried again, starting a fresh server where the
  // registration says how; anything the server itself answered is final.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (attempt > 0) ::usleep(static_cast<useconds_t>(kCreatePauseMs * attempt * 1000));
    int fd = connect_socket(registration->socket_path);
    if (fd < 0 && (errno == ECONNREFUSED || errno == ENOENT) && !registration->start_command.empty()) {
      if (start_server(registration->start_command)) fd = connect_socket(registration->socket_path);
    }
    if (fd < 0) continue;
    // The registered socket must be served by this user, not by whoever got
    // to the path first.
    if (!wire::peer_is_same_user(fd)) {
      ::close(fd);
      return E_ACCESSDENIED;
    }
    // A server that takes the connection but never answers must not hold
    // us for ever; the later calls block as calls do.
    timeval limit{kCreateReplyTimeoutMs / 1000, (kCreateReplyTimeoutMs % 1000) * 1000L};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto channel = std::make_shared<Channel>(fd);

    wire::Writer request;
    request.u8(static_cast<std::uint8_t>(wire::Op::Create));
    request.guid(clsid);
    std::vector<std::uint8_t> bytes;
    if (FAILED(channel->call(request, bytes))) continue;
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    wire::Reader reply(bytes);
    std::int32_t hr = 0;
    std::uint32_t id = 0;
    if (!reply.i32(hr) || !reply.u32(id) || !reply.at_end()) return channel->bad_reply();
    if (FAILED(hr)) return hr;
    if (id == 0) return E_UNEXPECTED;
    *object = new Proxy(std::move(channel), id);
    (*object)->AddRef();
    return S_OK;
  }
  return CO_E_SERVER_EXEC_FAILURE;
}

Runtime& system_runtime() {
  static SystemRuntime runtime;
  return runtime;
}

}  // namespace tunelink::automation
