#include "server/http_client.h"

#include <curl/curl.h>
#include <curl/header.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace tunelink {

namespace asio = boost::asio;

namespace {

void global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw Error(std::string("Cannot initialise libcurl: ") + curl_easy_strerror(result));
  }
}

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

}  // namespace

// Shared by the consumer and the client's thread. Fields under `mutex` are
// shared; the parse_* fields and `easy` belong to the client's thread.
// libcurl keeps the headers themselves (curl_easy_nextheader).
struct HttpTransfer::State {
  std::weak_ptr<HttpClient::Impl> client;
  std::string url;

  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string parse_reason;
  bool parse_head_ended = false;  // the blank line after the latest response's headers came
  bool head_published = false;

  std::mutex mutex;
  bool head_ready = false;
  HttpClient::Head head;
  std::string body;
  bool done = false;
  bool failed = false;
  std::string error;
  bool paused = false;
  // Resumes the waiting consumer on its own executor.
  std::function<void()> waiter;

  // Wakes the consumer, if it waits. Call without holding `mutex`.
  void notify() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex);
      resume.swap(waiter);
    }
    if (resume) resume();
  }
};

struct HttpClient::Impl {
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};

  std::mutex commands_mutex;
  std::vector<std::function<void()>> commands;
  bool stopped = false;

  // Client thread only.
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer::State>> active;

  // Runs `command` on the client's thread; dropped once the client stops.
  void post(std::function<void()> command) {
    {
      std::lock_guard lock(commands_mutex);
      if (stopped) return;
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  void run() {
    while (!stopping.load()) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(commands_mutex);
        batch.swap(commands);
      }
      for (auto& command : batch) command();
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 10000, nullptr);
    }
    shut_down();
  }

  void start(const std::shared_ptr<HttpTransfer::State>& state) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      fail(*state, "Cannot create a transfer");
      return;
    }
    state->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, state->url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // The path goes out as the browser wrote it, dot segments included.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // curl caps the connect phase at 300 s unless told otherwise.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    // libcurl reads no certificate location from the environment itself.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    }
    if (CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK) {
      curl_easy_cleanup(easy);
      state->easy = nullptr;
      fail(*state, curl_multi_strerror(code));
      return;
    }
    active.emplace(easy, state);
  }

  void abort(const std::shared_ptr<HttpTransfer::State>& state) {
    if (state->easy == nullptr) return;
    auto found = active.find(state->easy);
    if (found == active.end()) return;
    curl_multi_remove_handle(multi, state->easy);
    curl_easy_cleanup(state->easy);
    state->easy = nullptr;
    active.erase(found);
  }

  void resume(const std::shared_ptr<HttpTransfer::State>& state) {
    if (state->easy == nullptr) return;
    // May call on_body at once with the data held back while paused.
    curl_easy_pause(state->easy, CURLPAUSE_CONT);
  }

  void finish(CURL* easy, CURLcode result) {
    auto found = active.find(easy);
    if (found == active.end()) return;
    std::shared_ptr<HttpTransfer::State> state = found->second;
    active.erase(found);
    if (result == CURLE_OK && !state->parse_head_ended) {
      // libcurl takes a connection that ends in the middle of the head for
      // the end of a response without a body.
      fail(*state, "Connection closed before the end of the response head");
    } else if (result == CURLE_OK) {
      publish_head(*state);
      {
        std::lock_guard lock(state->mutex);
        state->done = true;
      }
      state->notify();
    } else {
      std::string text = state->error_buffer[0] != '\0' ? std::string(state->error_buffer)
                                                        : std::string(curl_easy_strerror(result));
      fail(*state, std::move(text));
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    state->easy = nullptr;
  }

  static void fail(HttpTransfer::State& state, std::string text) {
    {
      std::lock_guard lock(state.mutex);
      state.done = true;
      state.failed = true;
      state.error = std::move(text);
    }
    state.notify();
  }

  // Makes the response being received the final one, once.
  static void publish_head(HttpTransfer::State& state) {
    if (state.head_published) return;
    state.head_published = true;
    HttpClient::Head head;
    head.status = response_code(state.easy);
    head.reason = std::move(state.parse_reason);
    // The latest response's headers in the order they came, folded lines
    // joined with one space.
    for (curl_header* header = nullptr;
         (header = curl_easy_nextheader(state.easy, CURLH_HEADER, -1, header)) != nullptr;) {
      head.headers.emplace_back(header->name, header->value);
    }
    {
      std::lock_guard lock(state.mutex);
      state.head = std::move(head);
      state.head_ready = true;
    }
    state.notify();
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<HttpTransfer::State*>(user);
    std::size_t length = size * count;
    // Trailers come after the body's head was passed on; they are not.
    if (state.head_published) return length;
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

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<HttpTransfer::State*>(user);
    std::size_t length = size * count;
    publish_head(state);
    {
      std::lock_guard lock(state.mutex);
      if (state.body.size() >= HttpClient::buffer_limit) {
        // The consumer is behind: hold the remote side until it catches up.
        state.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      state.body.append(data, length);
    }
    state.notify();
    return length;
  }

  void shut_down() {
    {
      std::lock_guard lock(commands_mutex);
      stopped = true;
      commands.clear();
    }
    auto remaining = std::move(active);
    for (auto& [easy, state] : remaining) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      state->easy = nullptr;
      fail(*state, "The HTTP client was shut down");
    }
  }
};

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) throw Error("Cannot create the HTTP client");
  // Idle connections stay pooled for reuse; curl's own default sizes the pool
  // by the transfers running at the moment, which drops connections under load.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 256L);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpClient::~HttpClient() {
  impl_->stopping = true;
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

std::shared_ptr<HttpTransfer> HttpClient::get(std::string url) {
  auto state = std::make_shared<HttpTransfer::State>();
  state->client = impl_;
  state->url = std::move(url);
  impl_->post([impl = impl_.get(), state] { impl->start(state); });
  return std::make_shared<HttpTransfer>(state);
}

HttpTransfer::HttpTransfer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpTransfer::~HttpTransfer() {
  if (auto client = state_->client.lock()) {
    client->post([impl = client.get(), state = state_] { impl->abort(state); });
  }
}

namespace {

// Completes once `ready` holds for the state, checked under its lock.
template <typename Ready>
asio::awaitable<void> wait_until(HttpTransfer::State& state, Ready ready) {
  for (;;) {
    bool now = false;
    auto initiate = [&state, &ready, &now](auto handler) {
      std::unique_lock lock(state.mutex);
      if (ready()) {
        now = true;
        lock.unlock();
        asio::post(std::move(handler));
        return;
      }
      auto executor = asio::get_associated_executor(handler);
      auto held = std::make_shared<decltype(handler)>(std::move(handler));
      state.waiter = [executor, held] { asio::post(executor, [held] { (*held)(); }); };
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    std::lock_guard lock(state.mutex);
    if (now || ready()) co_return;
  }
}

}  // namespace

asio::awaitable<HttpClient::Head> HttpTransfer::async_head() {
  State& state = *state_;
  co_await wait_until(state, [&state] { return state.head_ready || state.done; });
  std::lock_guard lock(state.mutex);
  if (!state.head_ready) throw HttpClientError(state.error);
  co_return state.head;
}

asio::awaitable<std::string> HttpTransfer::async_read_some() {
  State& state = *state_;
  co_await wait_until(state, [&state] { return !state.body.empty() || state.done; });
  std::string piece;
  bool resume = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.body.empty()) {
      if (state.failed) throw HttpClientError(state.error);
      co_return piece;
    }
    piece.swap(state.body);
    resume = state.paused;
    state.paused = false;
  }
  if (resume) {
    if (auto client = state.client.lock()) {
      client->post([impl = client.get(), keep = state_] { impl->resume(keep); });
    }
  }
  co_return piece;
}

}  // namespace tunelink
