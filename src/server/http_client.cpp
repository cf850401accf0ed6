#include "server/http_client.h"

#include <curl/curl.h>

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

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Shared by the consumer and the client's thread. Fields under `mutex` are
// shared; the parse_* fields and `easy` belong to the client's thread.
struct HttpTransfer::State {
  std::weak_ptr<HttpClient::Impl> client;
  std::string url;

  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  unsigned parse_status = 0;
  std::string parse_reason;
  std::vector<std::pair<std::string, std::string>> parse_headers;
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
    head.status = state.parse_status;
    if (head.status == 0) {
      long code = 0;
      curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &code);
      head.status = static_cast<unsigned>(code);
    }
    head.reason = std::move(state.parse_reason);
    head.headers = std::move(state.parse_headers);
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
      state.parse_headers.clear();
      state.parse_reason.clear();
      state.parse_head_ended = false;
      std::size_t blank = line.find(' ');
      state.parse_status =
          blank == std::string_view::npos
              ? 0
              : static_cast<unsigned>(std::atoi(std::string(line.substr(blank + 1, 3)).c_str()));
      if (blank != std::string_view::npos && line.size() > blank + 5 && line[blank + 4] == ' ') {
        state.parse_reason = std::string(trim(line.substr(blank + 5)));
      }
      return length;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
      state.parse_head_ended = true;
      // End of this response's head: it is final unless it is interim or
      // a redirect that curl is about to follow.
      unsigned status = state.parse_status;
      if (status >= 100 && status < 200) return length;
      if (status >= 300 && status < 400) {
        for (const auto& header : state.parse_headers) {
          if (iequals(header.first, "location")) return length;
        }
      }
      publish_head(state);
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !state.parse_headers.empty()) {
      // An obsolete folded line continues the previous header.
      state.parse_headers.back().second += ' ';
      state.parse_headers.back().second += content;
      return length;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    state.parse_headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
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
