#include "shell/instance.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "core/errors.h"

namespace tunelink {

std::string instance_mutex_name(std::string_view flags_text) {
  return fmt::format("QuillBeacon-{}", flags_text);
}

StartDecision start_decision(bool mutex_existed, bool close) {
  if (!mutex_existed) return close ? StartDecision::NoRunningInstance : StartDecision::Run;
  return close ? StartDecision::SendExit : StartDecision::SendOpen;
}

std::string instance_url(std::uint16_t port, bool close) {
  return fmt::format("http://127.0.0.1:{}/{}", port, close ? "exit" : "open");
}

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct ReplyState {
  CURL* easy = nullptr;
  bool headers_done = false;
};

// Stops the transfer once the final reply's header block has ended: what
// follows is not looked at, and a reply whose body never comes must not
// hold the start up.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ReplyState*>(user);
  size_t length = size * count;
  bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (!blank) return length;
  long status = 0;
  curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim 1xx reply; the real one follows
  state->headers_done = true;
  return 0;
}

size_t drop_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

void notify_running_instance(std::uint16_t port, bool close) {
  const std::string url = instance_url(port, close);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw Error("Could not set up the HTTP client");

  ReplyState state{easy.get()};
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, 0L);
  // libcurl labels a POST body as a form unless told otherwise; the request
  // carries no header of the program's own.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type:"));
  if (!headers) throw Error("Could not set up the HTTP client");
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  // The running copy is on this machine: a proxy from the environment
  // would take the request elsewhere.
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "127.0.0.1");
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, drop_body);

  CURLcode code = curl_easy_perform(easy.get());
  if (code == CURLE_OK || state.headers_done) return;
  std::string reason = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  try {
    throw Error(reason);
  } catch (...) {
    rethrow_with_context("error sending request for url (" + url + ")");
  }
}

}  // namespace tunelink
