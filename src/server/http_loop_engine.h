// The HTTP client's engine, one per event loop: a libcurl multi handle whose
// sockets and timer the loop's reactor waits on. This is what the engine
// and the client's public side (http_client.cpp) share: the settings every
// loop's transfers use, one transfer's state, and the engine's entry points.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "server/coro.h"
#include "server/http_client.h"

namespace tunelink {

// The value of an environment variable, empty when it is not set.
inline std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// What every loop's transfers share: the TLS session cache and the resolved
// names, behind one lock per kind. Connections are not shared: each loop
// keeps its own pool, so a transfer never touches another loop's sockets.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // libcurl reads no certificate location from the environment itself; the
  // client reads it once, when it is made.
  std::string ca_file = environment_value("SSL_CERT_FILE");
  std::string ca_dir = environment_value("SSL_CERT_DIR");
  // libcurl looks the proxy variables up for every transfer; when none is
  // set the client says "no proxy" once instead, which is what curl would
  // find each time.
  bool no_proxy_variables = [] {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      if (std::getenv(name) != nullptr) return false;
    }
    return true;
  }();

  Shared() {
    share = curl_share_init();
    if (share == nullptr) throw Error("Cannot create the HTTP client");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

class HttpLoopEngine;

// One transfer. The consumer and the engine run on the same loop, so
// nothing here is locked; libcurl keeps the headers themselves
// (curl_easy_nextheader).
struct HttpTransfer::State {
  explicit State(boost::asio::any_io_executor executor) : wake(std::move(executor)) {}

  // The engine running the transfer; null before it starts, once it has
  // ended and once the loop has shut down.
  HttpLoopEngine* engine = nullptr;
  // Kept while the easy handle uses the share.
  std::shared_ptr<HttpClient::Shared> shared;
  std::string url;

  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string parse_reason;
  bool parse_head_ended = false;  // the blank line after the latest response's headers came

  bool head_ready = false;
  HttpClient::Head head;
  std::string body;
  bool done = false;
  bool failed = false;
  std::string error;
  bool paused = false;  // the body callback held the remote side back
  // Wakes the consumer after any of the above changed.
  WakeSignal wake;
};

// Ends a transfer as failed with `text` and wakes its consumer.
void fail_transfer(HttpTransfer::State& state, std::string text);

// Starts a transfer on the engine of `loop` (the calling thread's loop),
// made on first use. Throws Error when the engine cannot be made; a
// transfer that cannot start ends as failed.
void start_transfer(boost::asio::io_context& loop, const std::shared_ptr<HttpTransfer::State>& state);

// Ends a transfer its consumer dropped, if it still runs; its connection is
// closed.
void abort_transfer(HttpTransfer::State& state);

// Lets a paused transfer read on, once its consumer took the body held.
void resume_transfer(HttpTransfer::State& state);

}  // namespace tunelink
