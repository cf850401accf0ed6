// Process entry: names the first thread and turns program_main's result into
// the exit code.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/errors.h"
#include "platform/process_environment.h"
#include "server/http_client.h"
#include "shell/program.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#ifndef TUNELINK_SERVER_HOST
#error "TUNELINK_SERVER_HOST names the remote spot service"
#endif

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  // Output to a closed standard output or error is dropped, not fatal.
  signal(SIGPIPE, SIG_IGN);
  tunelink::prepare_process_environment();
  tunelink::HttpClient::prepare_process();

  int code = 0;
  try {
    code = tunelink::program_main(argc, argv, TUNELINK_SERVER_HOST);
  } catch (const std::exception& error) {
    std::string text = "Error: " + tunelink::error_report(error) + "\n";
    std::fputs(text.c_str(), stderr);
    code = 1;
  } catch (...) {
    std::fputs("Error: unknown error\n", stderr);
    code = 1;
  }

  // The server thread and its workers may still run: end the process here
  // without exit handlers and static destructors pulling their libraries
  // out from under them.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
