#include "server/http_client.h"

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <malloc.h>

#include <mutex>

#include "server/http_loop_engine.h"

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

// The io_context behind a loop's executor or a strand of it.
asio::io_context* loop_of(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return loop_of(strand->get_inner_executor());
  }
  return nullptr;
}

}  // namespace

void HttpClient::prepare_process() {
  // libcurl allocates a transfer's buffers (48 KiB) as it starts and frees
  // them as it ends, and a transfer's body is held in pieces of up to
  // 256 KiB. With malloc's defaults each free can hand the top of a
  // thread's heap back to the system, or unmap a large piece, and the next
  // transfer faults the pages in again: system calls and a flush of every
  // processor's address cache per request. Pieces below 4 MiB come from
  // the heap, and the heap keeps up to 8 MiB free at its top.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  mallopt(M_TRIM_THRESHOLD, 8 << 20);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

HttpClient::HttpClient() {
  global_init();
  shared_ = std::make_shared<Shared>();
}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpTransfer> HttpClient::get(const asio::any_io_executor& executor, std::string url) {
  auto state = std::make_shared<HttpTransfer::State>(executor);
  state->shared = shared_;
  state->url = std::move(url);
  asio::io_context* loop = loop_of(executor);
  if (loop == nullptr) {
    // A thread pool, say: no loop whose reactor could drive the transfer.
    fail_transfer(*state, "The HTTP client runs only on an io_context's event loop");
  } else {
    try {
      start_transfer(*loop, state);
    } catch (const Error& error) {
      fail_transfer(*state, error.what());
    }
  }
  return std::make_shared<HttpTransfer>(std::move(state));
}

HttpTransfer::HttpTransfer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpTransfer::~HttpTransfer() { abort_transfer(*state_); }

bool HttpTransfer::piece_ready() const { return !state_->body.empty() || state_->done; }

void HttpTransfer::cancel() {
  if (state_->done) return;
  abort_transfer(*state_);
  state_->body.clear();
  fail_transfer(*state_, "The transfer was cancelled");
}

asio::awaitable<HttpClient::Head> HttpTransfer::async_head() {
  State& state = *state_;
  while (!state.head_ready && !state.done) co_await state.wake.wait();
  if (!state.head_ready) throw HttpClientError(state.error);
  co_return state.head;
}

asio::awaitable<std::string> HttpTransfer::async_read_some() {
  State& state = *state_;
  while (state.body.empty() && !state.done) co_await state.wake.wait();
  std::string piece;
  if (state.body.empty()) {
    if (state.failed) throw HttpClientError(state.error);
    co_return piece;
  }
  piece.swap(state.body);
  if (state.paused) {
    state.paused = false;
    resume_transfer(state);
  }
  co_return piece;
}

}  // namespace tunelink
