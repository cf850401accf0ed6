// 10,000 "/radio" pages on one server with two event loops (worker
// threads): the delay from a poll to the page receiving its status (p50,
// p99), the loops' CPU per page, the server's memory per page, and the
// loops' CPU with no page open. Then the same pages against a minimal Beast
// WebSocket server on the same two loops that makes the same sends (the
// greeting, then every 500 ms the status when it changed, with a read kept
// pending), and the ratios of the two.
//
// The servers run in this process on a rig whose status changes at every
// poll: its frequency is the poll's time in microseconds, so every tick
// sends, and the page, in a child process on the same monotonic clock,
// reads the delay off the frequency it receives.
//
//   radio_bench [pages] [seconds]
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/event_channel.h"
#include "core/rig.h"
#include "server/coro.h"
#include "server/messages.h"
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

// --- the servers (this process) ---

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

// The processor time of this process's threads named `name`, from /proc
// (in clock ticks, so only good over seconds).
double named_threads_cpu_seconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0;
    unsigned long stime = 0;
    // Fields 3 to 15 of stat: state ... utime (14) stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    fields >> utime >> stime;
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

// How long an operation posted to the rig's thread waits before it runs,
// while the pages' polls go through the same queue: one probe every 2 ms.
class RigQueueProbe {
 public:
  explicit RigQueueProbe(tunelink::SharedRig rig) : rig_(std::move(rig)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto posted = Clock::now();
        rig_.post([this, posted](tunelink::SharedRig&) {
          auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted);
          std::lock_guard lock(mutex_);
          delays_.push_back(static_cast<unsigned>(waited.count()));
        });
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // p50, p99 and the worst, in microseconds.
  std::array<unsigned, 3> stop() {
    stop_ = true;
    thread_.join();
    std::this_thread::sleep_for(100ms);  // the last probes have run
    std::lock_guard lock(mutex_);
    std::sort(delays_.begin(), delays_.end());
    if (delays_.empty()) return {0, 0, 0};
    return {delays_[delays_.size() / 2], delays_[delays_.size() * 99 / 100], delays_.back()};
  }

 private:
  tunelink::SharedRig rig_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<unsigned> delays_;
  std::thread thread_;
};

// Event loops as the program runs them: one io_context per thread.
class BenchLoops {
 public:
  explicit BenchLoops(int count) {
    for (int i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_) {
      threads_.emplace_back([&context = *context] { context.run(); });
      clockid_t clock{};
      pthread_getcpuclockid(threads_.back().native_handle(), &clock);
      clocks_.push_back(clock);
    }
  }
  ~BenchLoops() {
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    // The first loop last: the others' tasks may hold the server's state.
    while (!contexts_.empty()) contexts_.pop_back();
  }
  tunelink::Loops executors() const {
    tunelink::Loops out;
    for (const auto& context : contexts_) out.push_back(context->get_executor());
    return out;
  }
  asio::io_context& first() { return *contexts_.front(); }
  double cpu_seconds() const { return thread_cpu_seconds(clocks_); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<clockid_t> clocks_;
};

// --- the minimal Beast server ---

// One page: the WebSocket, the poll timer and a read kept pending so that
// the page's going is seen.
struct MinimalPage {
  explicit MinimalPage(asio::ip::tcp::socket socket) : ws(std::move(socket)), timer(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  bool gone = false;
};

asio::awaitable<void> minimal_page(asio::ip::tcp::socket socket, tunelink::SharedRig rig) {
  auto page = std::make_shared<MinimalPage>(std::move(socket));
  auto [accepted] = co_await page->ws.async_accept(tunelink::as_result);
  if (accepted) co_return;
  page->ws.text(true);
  std::string greeting = tunelink::greeting_message_json();
  auto [greeted, greeting_size] = co_await page->ws.async_write(asio::buffer(greeting), tunelink::as_result);
  if (greeted) co_return;
  page->ws.async_read(page->buffer, [page](beast::error_code, std::size_t) { page->gone = true; });
  auto next = Clock::now();
  std::optional<tunelink::RigStatus> last;
  while (!page->gone) {
    page->timer.expires_at(next);
    co_await page->timer.async_wait(tunelink::as_result);
    next += 500ms;
    tunelink::RigStatus status = rig.get_state();
    if (last && *last == status) continue;
    std::string text = tunelink::rig_status_json(status);
    auto [sent, size] = co_await page->ws.async_write(asio::buffer(text), tunelink::as_result);
    if (sent) break;
    last = std::move(status);
  }
  beast::error_code ignored;
  beast::get_lowest_layer(page->ws).socket().close(ignored);
}

// Accepts onto the loops in turn, as the program's server does.
asio::awaitable<void> minimal_accept(asio::ip::tcp::acceptor& acceptor, tunelink::Loops loops,
                                     tunelink::SharedRig rig) {
  for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
    auto [ec, socket] = co_await acceptor.async_accept(loops[next], tunelink::as_result);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto executor = loops[next];
    asio::co_spawn(executor, minimal_page(std::move(socket), rig), asio::detached);
  }
}

// --- one measured run ---

struct Figures {
  std::size_t samples = 0;
  std::array<unsigned, 3> rig_queue{};  // the program's server only
  double rig_cpu_share = 0;
  unsigned p50 = 0;
  unsigned p99 = 0;
  unsigned worst = 0;
  double cpu_share = 0;  // of one core, all pages
  double heap_per_page = 0;
  double rss_per_page = 0;
};

// The pages, in a child process, against the server listening on `port`.
bool measure(const char* self, const BenchLoops& loops, std::uint16_t port, int count, int seconds,
             Figures& figures, const tunelink::SharedRig* probed = nullptr) {
  long rss_before = rss_bytes();
  std::size_t heap_before = heap_bytes();

  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string port_text = std::to_string(port);
  std::string count_text = std::to_string(count);
  std::string seconds_text = std::to_string(seconds);
  char* child_argv[] = {const_cast<char*>(self), const_cast<char*>("--pages"), port_text.data(),
                        count_text.data(),       seconds_text.data(),          nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, child_argv, environ) != 0) return false;
  close(out[1]);
  FILE* from_pages = fdopen(out[0], "r");
  char line[256];
  if (!std::fgets(line, sizeof line, from_pages) || std::string(line) != "ready\n") {
    std::fprintf(stderr, "the pages did not connect\n");
    return false;
  }
  long rss_after = rss_bytes();
  std::size_t heap_after = heap_bytes();

  std::this_thread::sleep_for(1s);
  double busy_start = loops.cpu_seconds();
  double rig_start = named_threads_cpu_seconds("tl-rig");
  auto wall_start = Clock::now();
  std::optional<RigQueueProbe> probe;
  if (probed) probe.emplace(*probed);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  if (probe) figures.rig_queue = probe->stop();
  double busy_cpu = loops.cpu_seconds() - busy_start;
  double rig_cpu = named_threads_cpu_seconds("tl-rig") - rig_start;
  double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  figures.rig_cpu_share = rig_cpu / wall;

  bool read =
      std::fgets(line, sizeof line, from_pages) &&
      std::sscanf(line, "%zu %u %u %u", &figures.samples, &figures.p50, &figures.p99, &figures.worst) == 4;
  std::fclose(from_pages);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read) {
    std::fprintf(stderr, "the pages sent no figures\n");
    return false;
  }
  figures.cpu_share = busy_cpu / wall;
  figures.heap_per_page = static_cast<double>(heap_after - heap_before) / count;
  figures.rss_per_page = static_cast<double>(rss_after - rss_before) / count;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--pages") {
    return run_pages(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  BenchLoops loops(2);
  tunelink::SharedRig rig(std::make_unique<ClockRig>());

  // The program's server.
  Figures ours;
  double idle_cpu = 0;
  double idle_process_cpu = 0;
  {
    auto [sender, watcher] = tunelink::make_event_channel();
    auto server = tunelink::start_server("localhost:9", 0, true, rig, sender, false, loops.executors());
    std::uint16_t port = server.local_port();
    auto served =
        asio::co_spawn(loops.first(), tunelink::serve_until_quit(std::move(server)), asio::use_future);

    // No page: once started, the loops (and the whole process) sleep.
    std::this_thread::sleep_for(500ms);
    double idle_start = loops.cpu_seconds();
    double idle_process_start = process_cpu_seconds();
    std::this_thread::sleep_for(2s);
    idle_cpu = loops.cpu_seconds() - idle_start;
    idle_process_cpu = process_cpu_seconds() - idle_process_start;

    if (!measure(argv[0], loops, port, count, seconds, ours, &rig)) return 1;
    sender.send(tunelink::AppEvent::Quit);
    served.wait_for(10s);
  }

  // The minimal Beast server, on the same loops.
  Figures beast_figures;
  {
    asio::ip::tcp::acceptor acceptor(loops.first(), {asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(loops.first(), minimal_accept(acceptor, loops.executors(), rig), asio::detached);
    if (!measure(argv[0], loops, port, count, seconds, beast_figures)) return 1;
    asio::post(loops.first(), [&acceptor] { acceptor.close(); });
    std::this_thread::sleep_for(500ms);  // the pages' ends are seen
  }

  auto row = [](const char* what, double a, double b, const char* unit, const char* target) {
    fmt::print("{:<32} {:>10.3f} {:>10.3f} {:>7.2f}x  {}{}\n", what, a, b, b > 0 ? a / b : 0.0, unit, target);
  };
  fmt::print("pages:                           {} on 2 loops, {} s measured\n", count, seconds);
  fmt::print("status frames measured:          {} (tunelink), {} (minimal Beast)\n", ours.samples,
             beast_figures.samples);
  fmt::print("{:<32} {:>10} {:>10} {:>8}\n", "", "tunelink", "Beast", "ratio");
  row("poll-to-page delay p50", ours.p50 / 1000.0, beast_figures.p50 / 1000.0, " ms", "");
  row("poll-to-page delay p99", ours.p99 / 1000.0, beast_figures.p99 / 1000.0, " ms", "   (target < 2 ms)");
  row("poll-to-page delay max", ours.worst / 1000.0, beast_figures.worst / 1000.0, " ms", "");
  row("loop CPU, all pages", 100.0 * ours.cpu_share, 100.0 * beast_figures.cpu_share, " % of one core", "");
  row("loop CPU per page", 1e6 * ours.cpu_share / count, 1e6 * beast_figures.cpu_share / count, " us per s",
      "");
  row("memory per page (heap)", ours.heap_per_page / 1024.0, beast_figures.heap_per_page / 1024.0, " KiB",
      "   (target <= 8 KiB)");
  // The second server reuses the pages the first one freed: its RSS tells nothing.
  fmt::print("memory per page (RSS), tunelink: {:.3f} KiB\n", ours.rss_per_page / 1024.0);
  // The pages' polls run on the rig's own thread: the wait in its queue
  // comes before the delay above, which starts when the rig is read.
  fmt::print("rig thread queue wait, tunelink: p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n",
             ours.rig_queue[0] / 1000.0, ours.rig_queue[1] / 1000.0, ours.rig_queue[2] / 1000.0);
  fmt::print("rig thread CPU, tunelink:        {:.1f} % of one core\n", 100.0 * ours.rig_cpu_share);
  fmt::print("loop CPU with no page:           {:.3f} ms in 2 s   (target 0)\n", idle_cpu * 1000.0);
  fmt::print("process CPU, no page:            {:.3f} ms in 2 s\n", idle_process_cpu * 1000.0);
  return 0;
}
