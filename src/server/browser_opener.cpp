#include "server/browser_opener.h"

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/log.h"

namespace tunelink {

namespace asio = boost::asio;

namespace {

// "http://127.0.0.1:" and the port.
std::string local_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

using LaunchDone = asio::any_completion_handler<void(std::exception_ptr)>;

// One launch asked for: the URL (none for the mark stop waits on), and the
// waiter to resume on its own loop, which the guard keeps running until then.
struct Job {
  std::optional<std::string> url;
  asio::executor_work_guard<asio::any_io_executor> work;
  LaunchDone done;

  // The waiter resumes on its own loop, never on the launch thread.
  void complete(std::exception_ptr failure) {
    asio::any_io_executor executor = work.get_executor();
    asio::post(executor, [done = std::move(done), work = std::move(work), failure]() mutable {
      std::move(done)(failure);
    });
  }
};

// What a launch asked for after stop() gets.
class LaunchesStopped final : public Error {
 public:
  LaunchesStopped() : Error("The browser launches have stopped") {}
};

}  // namespace

struct LaunchThread::State {
  explicit State(std::shared_ptr<UrlLauncher> l) : launcher(std::move(l)) {}

  std::shared_ptr<UrlLauncher> launcher;
  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool refusing = false;  // stop() was called
  bool ending = false;    // the thread is to end

  // The thread's body: the launches in the order they were asked for.
  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [this] { return ending || !jobs.empty(); });
      if (ending) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        if (job.url) launcher->launch(*job.url);
      } catch (...) {
        failure = std::current_exception();
      }
      job.complete(failure);
      lock.lock();
    }
  }

  // Queues `job`, or completes it at once when launches have stopped.
  void queue(Job job) {
    {
      std::lock_guard lock(mutex);
      if (!refusing || !job.url) {
        jobs.push_back(std::move(job));
        changed.notify_all();
        return;
      }
    }
    job.complete(std::make_exception_ptr(LaunchesStopped()));
  }
};

LaunchThread::LaunchThread(std::shared_ptr<UrlLauncher> launcher)
    : state_(std::make_unique<State>(std::move(launcher))) {
  thread_ = std::thread([state = state_.get()] { state->run(); });
}

LaunchThread::~LaunchThread() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
  }
  state_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

// Asks `state` for the job of `url` (none: the mark) and awaits it.
asio::awaitable<void> run_job(LaunchThread::State& state, std::optional<std::string> url) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto start = [&state, &url, &executor](LaunchDone done) {
    state.queue(Job{std::move(url), asio::make_work_guard(executor), std::move(done)});
  };
  // The awaitable rethrows the launcher's exception, if any.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(start,
                                                                                         asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> LaunchThread::launch(std::string url) {
  auto job = run_job(*state_, std::move(url));
  co_await std::move(job);
}

asio::awaitable<void> LaunchThread::stop() {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->refusing = true;
    while (!state_->jobs.empty()) {
      dropped.push_back(std::move(state_->jobs.front()));
      state_->jobs.pop_front();
    }
  }
  for (Job& job : dropped) job.complete(std::make_exception_ptr(LaunchesStopped()));
  // The mark comes after the launch under way, if any.
  auto mark = run_job(*state_, std::nullopt);
  co_await std::move(mark);
}

namespace {

// Whether `failure`, or one of its causes, is LaunchesStopped.
bool stopped_launching(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const LaunchesStopped&) {
    return true;
  } catch (const std::exception& error) {
    try {
      std::rethrow_if_nested(error);
    } catch (...) {
      return stopped_launching(std::current_exception());
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

asio::awaitable<void> open_browser(std::uint16_t port, LaunchThread& launches) {
  std::string url = local_url(port);
  TL_INFO(log::target::main, "Opening browser at: {}", url);
  std::exception_ptr failure;
  try {
    auto launching = launches.launch(url);
    co_await std::move(launching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw_with_cause(fmt::format("Failed to open the browser at {}", url), failure);
}

asio::awaitable<void> browser_opener_task(EventReceiver receiver, std::uint16_t port,
                                          std::shared_ptr<LaunchThread> launches) {
  while (true) {
    RecvResult received = co_await receiver.async_recv();
    switch (received.kind) {
      case RecvResult::Kind::Event: {
        if (received.event == AppEvent::Quit) co_return;
        std::exception_ptr failure;
        try {
          auto opening = open_browser(port, *launches);
          co_await std::move(opening);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          // Launches stop only once the server has: the Quit is on its way.
          if (!stopped_launching(failure)) {
            TL_ERROR(log::target::main, "Browser opener stopped: {}", error_line(failure));
          }
          co_return;
        }
        break;
      }
      case RecvResult::Kind::Lagged:
        throw Error(fmt::format("The browser opener lagged behind by {} events", received.lagged));
      case RecvResult::Kind::Closed: throw Error("The event channel is closed");
    }
  }
}

}  // namespace tunelink
