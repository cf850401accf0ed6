// The local server as start_server builds it (no radio page needed), for the
// proxy and relay benchmarks: proxy_bench_server <server_host>
// Prints "listening on <port>" and serves until its standard input closes.
// TUNELINK_WORKER_THREADS sets the number of worker threads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "core/dummy.h"
#include "server/start_server.h"

int main(int argc, char** argv) {
  using namespace tunelink;
  if (argc != 2) {
    std::fprintf(stderr, "usage: proxy_bench_server <server_host>\n");
    return 2;
  }
  boost::asio::io_context context;
  auto [sender, receiver] = make_event_channel();
  SharedRig rig(std::make_unique<DummyRig>());
  ServeUntilQuit serving = start_server(argv[1], 0, true, rig, sender, false, context.get_executor());
  std::printf("listening on %u\n", static_cast<unsigned>(serving.local_port()));
  std::fflush(stdout);
  boost::asio::co_spawn(context, serve_until_quit(std::move(serving)), boost::asio::detached);
  // As many workers as TUNELINK_WORKER_THREADS asks for; one by default.
  unsigned workers = 1;
  if (const char* text = std::getenv("TUNELINK_WORKER_THREADS"); text != nullptr && std::atoi(text) > 0) {
    workers = static_cast<unsigned>(std::atoi(text));
  }
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&] { context.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  sender.send(AppEvent::Quit);
  context.stop();
  for (auto& thread : threads) thread.join();
  return 0;
}
