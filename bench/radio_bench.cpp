// 1,000 "/radio" pages on one server with two worker threads: the delay
// from a poll to the page receiving its status (p50, p99), the workers' CPU
// per connection, the server's memory per connection, and the workers' CPU
// with no connection open.
//
// The server runs in this process on a rig whose status changes at every
// poll: its frequency is the poll's time in microseconds, so every tick
// sends, and the page, in a child process on the same monotonic clock,
// reads the delay off the frequency it receives.
//
//   radio_bench [connections] [seconds]
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/event_channel.h"
#include "core/rig.h"
#include "server/start_server.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint32_t now_us() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

class ClockRig final : public tunelink::Rig {
 public:
  void init_rig() override {}
  std::string_view rig_name() const override { return "clock"; }
  void set_mode(tunelink::Mode) override {}
  void set_rig(std::uint8_t) override {}
  void set_freq(tunelink::Vfo, std::uint32_t) override {}
  tunelink::RigStatus get_state() override { return {now_us(), "connected", "SSB", 1}; }
  bool is_initialized() const override { return true; }
};

// --- the pages (child process) ---

struct Page : std::enable_shared_from_this<Page> {
  explicit Page(asio::io_context& io) : ws(asio::make_strand(io)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::vector<std::uint32_t> delays;  // touched only by this page's read chain
};

int run_pages(std::uint16_t port, int count, int seconds) {
  // Four reader threads, so that the pages' own queueing stays small.
  asio::io_context io;
  std::vector<std::shared_ptr<Page>> pages;
  std::atomic<int> greeted{0};
  std::atomic<bool> measuring{false};

  std::function<void(std::shared_ptr<Page>)> read = [&](std::shared_ptr<Page> page) {
    page->ws.async_read(page->buffer, [&, page](beast::error_code ec, std::size_t) {
      if (ec) {
        std::fprintf(stderr, "page read failed: %s\n", ec.message().c_str());
        std::exit(1);
      }
      std::uint32_t arrived = now_us();
      std::string text = beast::buffers_to_string(page->buffer.data());
      page->buffer.consume(page->buffer.size());
      if (text.rfind("{\"freq\":", 0) == 0) {
        auto freq = static_cast<std::uint32_t>(std::strtoul(text.c_str() + 8, nullptr, 10));
        if (measuring) page->delays.push_back(arrived - freq);
      } else if (++greeted == count) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
      read(page);
    });
  };

  asio::ip::tcp::endpoint server{asio::ip::make_address("127.0.0.1"), port};
  for (int i = 0; i < count; ++i) {
    auto page = std::make_shared<Page>(io);
    pages.push_back(page);
    beast::get_lowest_layer(page->ws).connect(server);
    page->ws.handshake("127.0.0.1", "/radio");
    asio::post(page->ws.get_executor(), [&read, page] { read(page); });
  }
  asio::steady_timer timer(io);
  timer.expires_after(1s);
  timer.async_wait([&](beast::error_code) {
    measuring = true;
    timer.expires_after(std::chrono::seconds(seconds));
    timer.async_wait([&](beast::error_code) {
      measuring = false;
      io.stop();
    });
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { io.run(); });
  for (auto& reader : readers) reader.join();
  std::vector<std::uint32_t> delays;
  for (auto& page : pages) delays.insert(delays.end(), page->delays.begin(), page->delays.end());
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) {
    return delays.empty() ? 0u
                          : delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * delays.size()))];
  };
  std::printf("%zu %u %u %u\n", delays.size(), at(0.5), at(0.99), delays.empty() ? 0u : delays.back());
  std::fflush(stdout);
  return 0;
}

// --- the server (this process) ---

double thread_cpu_seconds(const std::vector<clockid_t>& clocks) {
  double total = 0;
  for (clockid_t clock : clocks) {
    timespec ts{};
    clock_gettime(clock, &ts);
    total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return total;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::size_t heap_bytes() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--pages") {
    return run_pages(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  asio::io_context workers;
  auto work = asio::make_work_guard(workers);
  std::vector<std::thread> threads;
  std::vector<clockid_t> clocks;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { workers.run(); });
    clockid_t clock{};
    pthread_getcpuclockid(threads.back().native_handle(), &clock);
    clocks.push_back(clock);
  }

  auto [sender, watcher] = tunelink::make_event_channel();
  tunelink::SharedRig rig(std::make_unique<ClockRig>());
  auto server = tunelink::start_server("localhost:9", 0, true, rig, sender, false, workers.get_executor());
  std::uint16_t port = server.local_port();
  auto served = asio::co_spawn(workers, tunelink::serve_until_quit(std::move(server)), asio::use_future);

  // No connection: once started, the workers (and the whole process) sleep.
  std::this_thread::sleep_for(500ms);
  double idle_start = thread_cpu_seconds(clocks);
  double idle_process_start = process_cpu_seconds();
  std::this_thread::sleep_for(2s);
  double idle_cpu = thread_cpu_seconds(clocks) - idle_start;
  double idle_process_cpu = process_cpu_seconds() - idle_process_start;

  long rss_before = rss_bytes();
  std::size_t heap_before = heap_bytes();

  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string port_text = std::to_string(port);
  std::string count_text = std::to_string(count);
  std::string seconds_text = std::to_string(seconds);
  char* child_argv[] = {argv[0],           const_cast<char*>("--pages"), port_text.data(),
                        count_text.data(), seconds_text.data(),          nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, child_argv, environ) != 0) return 1;
  close(out[1]);
  FILE* from_pages = fdopen(out[0], "r");
  char line[256];
  if (!std::fgets(line, sizeof line, from_pages) || std::string(line) != "ready\n") {
    std::fprintf(stderr, "the pages did not connect\n");
    return 1;
  }
  long rss_after = rss_bytes();
  std::size_t heap_after = heap_bytes();

  std::this_thread::sleep_for(1s);
  double busy_start = thread_cpu_seconds(clocks);
  auto wall_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double busy_cpu = thread_cpu_seconds(clocks) - busy_start;
  double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();

  std::size_t samples = 0;
  unsigned p50 = 0;
  unsigned p99 = 0;
  unsigned worst = 0;
  if (!std::fgets(line, sizeof line, from_pages) ||
      std::sscanf(line, "%zu %u %u %u", &samples, &p50, &p99, &worst) != 4) {
    std::fprintf(stderr, "the pages sent no figures\n");
    return 1;
  }
  int status = 0;
  waitpid(child, &status, 0);

  sender.send(tunelink::AppEvent::Quit);
  served.wait_for(10s);
  work.reset();
  workers.stop();
  for (auto& thread : threads) thread.join();

  fmt::print("connections:                   {}\n", count);
  fmt::print("status frames measured:        {} in {} s\n", samples, seconds);
  fmt::print("poll-to-page delay p50:        {:.3f} ms\n", p50 / 1000.0);
  fmt::print("poll-to-page delay p99:        {:.3f} ms   (target < 5 ms)\n", p99 / 1000.0);
  fmt::print("poll-to-page delay max:        {:.3f} ms\n", worst / 1000.0);
  fmt::print("worker CPU, all connections:   {:.1f} % of one core\n", 100.0 * busy_cpu / wall);
  fmt::print("worker CPU per connection:     {:.2f} us per second\n", 1e6 * busy_cpu / wall / count);
  fmt::print("memory per connection (heap):  {:.1f} KiB   (target < 50 KiB)\n",
             static_cast<double>(heap_after - heap_before) / count / 1024.0);
  fmt::print("memory per connection (RSS):   {:.1f} KiB\n",
             static_cast<double>(rss_after - rss_before) / count / 1024.0);
  fmt::print("worker CPU with no connection: {:.3f} ms in 2 s   (target 0)\n", idle_cpu * 1000.0);
  fmt::print("process CPU, no connection:    {:.3f} ms in 2 s\n", idle_process_cpu * 1000.0);
  return 0;
}
