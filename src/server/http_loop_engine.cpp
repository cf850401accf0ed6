#include "server/http_loop_engine.h"

#include <curl/header.h>
#include <openssl/ssl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/assert.hpp>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tunelink {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The status code of the response being received.
unsigned response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<unsigned>(code);
}

// The reason phrase of a status line ("HTTP/1.1 404 Not Found"), empty when
// it has none. libcurl keeps the code but not the phrase.
std::string reason_phrase(std::string_view line) {
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() <= blank + 5 || line[blank + 4] != ' ') return {};
  return std::string(trim(line.substr(blank + 5)));
}

// libcurl has OpenSSL hand back a connection's record buffers after every
// read and write; the connection keeps them instead, which spares two
// 16 KiB allocations and frees per request on a pooled connection.
void keep_tls_buffers(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return;
  if (info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
    SSL_clear_mode(static_cast<SSL*>(info->internals), SSL_MODE_RELEASE_BUFFERS);
  }
}

}  // namespace

void fail_transfer(HttpTransfer::State& state, std::string text) {
  state.done = true;
  state.failed = true;
  state.error = std::move(text);
  state.wake.notify();
}

namespace {

using State = HttpTransfer::State;

// Makes the response being received the final one, once.
void publish_head(State& state) {
  if (state.head_ready) return;
  HttpClient::Head head;
  head.status = response_code(state.easy);
  head.reason = std::move(state.parse_reason);
  // The latest response's headers in the order they came, folded lines
  // joined with one space.
  for (curl_header* header = nullptr;
       (header = curl_easy_nextheader(state.easy, CURLH_HEADER, -1, header)) != nullptr;) {
    head.headers.emplace_back(header->name, header->value);
  }
  state.head = std::move(head);
  state.head_ready = true;
  keep_tls_buffers(state.easy);
  state.wake.notify();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<State*>(user);
  std::size_t length = size * count;
  // Trailers come after the body's head was passed on; they are not.
  if (state.head_ready) return length;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one or a followed redirect came before.
    state.parse_reason = reason_phrase(line);
    state.parse_head_ended = false;
    return length;
  }
  // A header line, which libcurl keeps for publish_head.
  if (!trim(line).empty()) return length;
  state.parse_head_ended = true;
  // End of this response's head: it is final unless it is interim or
  // a redirect that curl is about to follow.
  unsigned status = response_code(state.easy);
  if (status >= 100 && status < 200) return length;
  curl_header* location = nullptr;
  if (status >= 300 && status < 400 &&
      curl_easy_header(state.easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
    return length;
  }
  publish_head(state);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<State*>(user);
  std::size_t length = size * count;
  publish_head(state);
  if (state.body.size() >= HttpClient::buffer_limit) {
    // The consumer is behind: hold the remote side until it catches up.
    state.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  state.body.append(data, length);
  state.wake.notify();
  return length;
}

}  // namespace

// The client's engine on one loop: a multi handle whose sockets and timer
// the loop's reactor waits on. It lives as long as the loop's io_context (a
// service of it) and is only ever used from the thread running that loop.
class HttpLoopEngine : public asio::io_context::service {
 public:
  static asio::io_context::id id;
  using Clock = asio::steady_timer::clock_type;

  explicit HttpLoopEngine(asio::io_context& loop)
      : asio::io_context::service(loop),
        loop_(loop),
        timer_(loop),
        idle_timer_(loop),
        owner_(std::this_thread::get_id()) {
    if (!open_multi()) throw Error("Cannot create the HTTP client");
  }

  // shutdown() has run: an io_context shuts every service down before it
  // destroys any.
  ~HttpLoopEngine() override = default;

  void start(const std::shared_ptr<State>& state) {
    check_thread();
    if (shut_down_) return fail_transfer(*state, "The HTTP client was shut down");
    if (multi_ == nullptr && !open_multi()) return fail_transfer(*state, "Cannot create the HTTP client");
    CURL* easy = take_easy(*state->shared);
    if (easy == nullptr) return fail_transfer(*state, "Cannot create a transfer");
    state->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, state->url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
      drop_easy(easy);
      state->easy = nullptr;
      return fail_transfer(*state, curl_multi_strerror(code));
    }
    state->engine = this;
    active_.emplace(easy, state);
  }

  // Ends a transfer its consumer dropped; its connection is closed.
  void abort(State& state) {
    check_thread();
    auto found = active_.find(state.easy);
    if (found == active_.end()) return;
    auto keep = std::move(found->second);
    active_.erase(found);
    release(state);
  }

  // Lets a paused transfer read on, once its consumer took the body held.
  void resume(State& state) {
    check_thread();
    if (state.easy == nullptr) return;
    // May call on_body at once with the data held back while paused; curl
    // asks for a run of the transfer through the timer.
    curl_easy_pause(state.easy, CURLPAUSE_CONT);
  }

 private:
  // One socket curl asked the loop to watch. The descriptor is borrowed:
  // it is released, never closed, since the socket stays curl's.
  struct Watch {
    Watch(asio::io_context& loop, curl_socket_t socket) : descriptor(loop), fd(socket) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool gone = false;        // curl no longer watches it; late completions are ignored
    bool connection = false;  // a connection's socket, which curl closes through on_close
  };

  // How many idle connections a loop keeps for reuse, and for how long.
  // curl's own default sizes the pool by the transfers running at the
  // moment, which drops connections under load; an unbounded pool keeps
  // every connection of a burst open, with its buffers, for good.
  static constexpr long pool_limit = 32;
  static constexpr std::chrono::seconds idle_lifetime{15};

  void shutdown() override {
    shut_down_ = true;
    idle_timer_.cancel();
    close_all();
  }

  // A multi handle with the loop's callbacks; false when curl cannot make one.
  bool open_multi() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpLoopEngine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpLoopEngine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, pool_limit);
    return true;
  }

  // The last running transfer ended: once the loop has run none for
  // idle_lifetime, its pool goes. The timer is set once per idle spell, not
  // once per transfer.
  void went_idle() {
    if (shut_down_) return;
    idle_since_ = Clock::now();
    if (!idle_timer_set_) set_idle_timer(idle_since_ + idle_lifetime);
  }

  void set_idle_timer(Clock::time_point when) {
    idle_timer_set_ = true;
    idle_timer_.expires_at(when);
    idle_timer_.async_wait([this](const boost::system::error_code& ec) {
      idle_timer_set_ = false;
      if (ec || shut_down_) return;
      if (!active_.empty()) return;  // the next idle spell sets it again
      Clock::time_point due = idle_since_ + idle_lifetime;
      if (Clock::now() < due) return set_idle_timer(due);
      drop_pool();
    });
  }

  // Closes the idle connections and drops the spare handles, and hands the
  // memory a burst of transfers left free back to the system: with the
  // malloc settings of prepare_process the heap keeps what it freed, and
  // pieces freed in the middle of it are never given back on their own. A
  // later transfer makes a new multi handle.
  void drop_pool() {
    close_all();
    malloc_trim(0);
  }

  // An easy handle with the settings every transfer has, for `shared`'s
  // transfers; one an earlier transfer left when there is one.
  CURL* take_easy(const HttpClient::Shared& shared) {
    while (!spare_.empty()) {
      Spare spare = std::move(spare_.back());
      spare_.pop_back();
      if (spare.shared.get() == &shared) return spare.easy;
      drop_easy(spare.easy);
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // The path goes out as the browser wrote it, dot segments included.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // curl caps the connect phase at 300 s unless told otherwise.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Larger than a TLS record, which is what one read returns, and below
    // the size whose every free makes malloc consolidate its free lists.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 32L * 1024);
    // The request goes out of this buffer on a TLS connection; libcurl
    // allocates and frees it per request, 64 KiB unless told otherwise,
    // and requests never carry a body here.
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 16L * 1024);
    // A connection idle for longer is not reused but closed.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_lifetime.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_SHARE, shared.share);
    // The loop forgets a socket before curl closes it, so the reactor never
    // watches a closed descriptor (or its next owner under the same number).
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &HttpLoopEngine::on_open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &HttpLoopEngine::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (shared.no_proxy_variables) {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    }
    if (!shared.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, shared.ca_file.c_str());
    if (!shared.ca_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, shared.ca_dir.c_str());
    return easy;
  }

  // Keeps the easy handle of a transfer that ended well for the next one:
  // its settings stay, and so do the buffers libcurl allocated for it.
  void keep_easy(CURL* easy, std::shared_ptr<HttpClient::Shared> shared) {
    if (spare_.size() >= spare_limit) return drop_easy(easy);
    // Nothing of the ended transfer stays reachable from the handle.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    spare_.push_back({easy, std::move(shared)});
  }

  static void drop_easy(CURL* easy) { curl_easy_cleanup(easy); }

  // Fails the transfers still running and closes the pooled connections.
  // The consumers' wake-ups are posted to the loop being shut down, which
  // destroys them with the coroutines they would resume.
  void close_all() {
    if (multi_ == nullptr) return;
    auto remaining = std::move(active_);
    active_.clear();
    for (auto& [easy, state] : remaining) {
      release(*state);
      fail_transfer(*state, "The HTTP client was shut down");
    }
    for (const Spare& spare : spare_) drop_easy(spare.easy);
    spare_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& [fd, watch] : watches_) {
      watch->gone = true;
      watch->descriptor.release();
    }
    watches_.clear();
    timer_.cancel();
    // The cancelled wait does not clear these; a new multi handle's first
    // time-out must set the timer again.
    timer_set_ = false;
    due_.reset();
  }

  // Takes the transfer out of the multi handle. Only the easy handle of a
  // transfer that ended well is kept for another.
  void release(State& state, bool reusable = false) {
    curl_multi_remove_handle(multi_, state.easy);
    if (reusable) {
      keep_easy(state.easy, state.shared);
    } else {
      drop_easy(state.easy);
    }
    state.easy = nullptr;
    state.engine = nullptr;
    if (active_.empty()) went_idle();
  }

  void check_thread() const {
    BOOST_ASSERT_MSG(std::this_thread::get_id() == owner_,
                     "an HTTP client engine is used from a thread other than its loop's");
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& self = *static_cast<HttpLoopEngine*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto found = self.watches_.find(fd);
      if (found == self.watches_.end()) return 0;
      if (found->second->connection) {
        // A connection going back to the pool stays with the reactor until
        // curl closes it: the next request on it costs no registration.
        found->second->wanted = 0;
      } else {
        // Anything else curl watches (a resolver's wake-up pipe) it may
        // close without telling.
        self.forget(fd);
      }
      return 0;
    }
    std::shared_ptr<Watch>& watch = self.watches_[fd];
    if (!watch) {
      watch = std::make_shared<Watch>(self.loop_, fd);
      watch->connection = self.connections_.contains(fd);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) {
        self.watches_.erase(fd);
        return -1;
      }
    }
    watch->wanted = what;
    self.arm(watch);
    return 0;
  }

  // The sockets of connections, the ones curl opens and closes through
  // these two.
  static curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* address) {
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<HttpLoopEngine*>(user)->connections_.insert(fd);
    return fd;
  }

  static int on_close(void* user, curl_socket_t fd) {
    auto& self = *static_cast<HttpLoopEngine*>(user);
    self.forget(fd);
    self.connections_.erase(fd);
    return ::close(fd);
  }

  // curl's timer: when it wants curl_multi_socket_action run for its time-outs.
  // The loop's timer is moved only to an earlier time; one that fires before
  // curl's time is set again for it. curl moves its time with every
  // transfer, and each move of the loop's timer costs the reactor a system
  // call.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<HttpLoopEngine*>(user);
    if (timeout_ms < 0) {
      self.due_.reset();  // a timer still set finds nothing due
      return 0;
    }
    if (timeout_ms == 0) {
      self.due_.reset();
      // curl may not be called back from inside its own callback: run it
      // as the loop's next handler.
      if (!self.run_posted_) {
        self.run_posted_ = true;
        asio::post(self.loop_, [&self] {
          self.run_posted_ = false;
          self.act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    self.due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!self.timer_set_ || *self.due_ < self.timer_.expiry()) self.set_timer(*self.due_);
    return 0;
  }

  void set_timer(Clock::time_point when) {
    timer_set_ = true;
    timer_.expires_at(when);  // a wait set before ends as cancelled
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      timer_set_ = false;
      if (!due_) return;
      if (*due_ > Clock::now()) return set_timer(*due_);
      due_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void forget(curl_socket_t fd) {
    auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    std::shared_ptr<Watch> watch = std::move(found->second);
    watches_.erase(found);
    watch->gone = true;
    // Takes the descriptor out of the reactor and cancels its waits.
    watch->descriptor.release();
  }

  // Keeps a wait armed for each direction curl wants.
  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, watch](const boost::system::error_code& ec) {
                                     watch->reading = false;
                                     on_ready(watch, ec, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, watch](const boost::system::error_code& ec) {
                                     watch->writing = false;
                                     on_ready(watch, ec, CURL_CSELECT_OUT);
                                   });
    }
  }

  void on_ready(const std::shared_ptr<Watch>& watch, const boost::system::error_code& ec, int events) {
    if (watch->gone) return;
    // A pooled connection's wait that ends while no transfer uses it (the
    // remote side closed it, say) is left for curl's own check on reuse.
    if (watch->wanted == 0) return;
    act(watch->fd, ec ? CURL_CSELECT_ERR : events);
    if (!watch->gone) arm(watch);
  }

  // Lets curl act on a socket (or on its timer) and collects the transfers
  // that ended.
  void act(curl_socket_t fd, int events) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
  }

  void finish(CURL* easy, CURLcode result) {
    auto found = active_.find(easy);
    if (found == active_.end()) return;
    std::shared_ptr<State> state = std::move(found->second);
    active_.erase(found);
    if (result == CURLE_OK && !state->parse_head_ended) {
      // libcurl takes a connection that ends in the middle of the head for
      // the end of a response without a body.
      fail_transfer(*state, "Connection closed before the end of the response head");
    } else if (result == CURLE_OK) {
      publish_head(*state);
      state->done = true;
      state->wake.notify();
      release(*state, true);
      return;
    } else {
      std::string text = state->error_buffer[0] != '\0' ? std::string(state->error_buffer)
                                                        : std::string(curl_easy_strerror(result));
      fail_transfer(*state, std::move(text));
    }
    release(*state);
  }

  asio::io_context& loop_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> due_;  // curl's time-outs are due then
  bool timer_set_ = false;                // timer_ waits, at or before due_
  asio::steady_timer idle_timer_;
  Clock::time_point idle_since_;  // when the last transfer ended
  bool idle_timer_set_ = false;
  bool shut_down_ = false;  // the loop's io_context shut the engine down
  std::thread::id owner_;
  CURLM* multi_ = nullptr;
  bool run_posted_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<curl_socket_t> connections_;  // opened by curl through on_open, not yet closed
  std::unordered_map<CURL*, std::shared_ptr<State>> active_;
  struct Spare {
    CURL* easy;
    std::shared_ptr<HttpClient::Shared> shared;  // whose settings and share it has
  };
  static constexpr std::size_t spare_limit = 64;
  std::vector<Spare> spare_;
};

asio::io_context::id HttpLoopEngine::id;

void start_transfer(asio::io_context& loop, const std::shared_ptr<HttpTransfer::State>& state) {
  asio::use_service<HttpLoopEngine>(loop).start(state);
}

void abort_transfer(HttpTransfer::State& state) {
  if (state.engine != nullptr) state.engine->abort(state);
}

void resume_transfer(HttpTransfer::State& state) {
  if (state.engine != nullptr) state.engine->resume(state);
}

}  // namespace tunelink
