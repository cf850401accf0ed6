// The local server as start_server builds it (no radio page needed), for the
// proxy and relay benchmarks: proxy_bench_server <server_host>
// Prints "listening on <port>" and serves until its standard input closes.
// TUNELINK_WORKER_THREADS sets the number of worker threads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "core/dummy.h"
#include "server/http_client.h"
#include "server/start_server.h"

int main(int argc, char** argv) {
  using namespace tunelink;
  HttpClient::prepare_process();  // as the program does
  if (argc != 2) {
    std::fprintf(stderr, "usage: proxy_bench_server <server_host>\n");
    return 2;
  }
  // One event loop per processor, as the program runs them, or as many as
  // TUNELINK_WORKER_THREADS asks for.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  if (const char* text = std::getenv("TUNELINK_WORKER_THREADS"); text != nullptr && std::atoi(text) > 0) {
    workers = static_cast<unsigned>(std::atoi(text));
  }
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  Loops loops;
  for (unsigned i = 0; i < workers; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    loops.push_back(contexts.back()->get_executor());
  }
  auto [sender, receiver] = make_event_channel();
  SharedRig rig(std::make_unique<DummyRig>());
  ServeUntilQuit serving = start_server(argv[1], 0, true, rig, sender, false, loops);
  std::printf("listening on %u\n", static_cast<unsigned>(serving.local_port()));
  std::fflush(stdout);
  boost::asio::co_spawn(*contexts.front(), serve_until_quit(std::move(serving)), boost::asio::detached);
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  for (auto& context : contexts) {
    work.push_back(boost::asio::make_work_guard(*context));
    threads.emplace_back([&context = *context] { context.run(); });
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  sender.send(AppEvent::Quit);
  work.clear();
  for (auto& context : contexts) context->stop();
  for (auto& thread : threads) thread.join();
  // The first loop last: the others' tasks may hold the server's state.
  while (!contexts.empty()) contexts.pop_back();
  return 0;
}
