#include "shell/program.h"

#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/dummy.h"
#include "core/errors.h"
#include "core/log.h"
#include "omnirig/omnirig.h"
#include "platform/named_mutex.h"
#include "platform/panic.h"
#include "platform/url_launcher.h"
#include "server/http.h"
#include "server/runtime.h"
#include "server/server_main.h"
#include "shell/instance.h"
#include "shell/logging_setup.h"
#include "shell/options.h"
#include "shell/tray_icon.h"

namespace tunelink {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kWorkerThreadsVariable = "TUNELINK_WORKER_THREADS";
constexpr std::chrono::milliseconds server_shutdown_limit{2000};

void log_error(std::string_view message, const std::exception_ptr& error) {
  std::vector<log::Field> fields{{"error", error_line(error)}};
  log::emit(log::Level::Error, log::target::main, message, fields);
}

// The server thread. After the GUI loop has ended the program gives it a
// bounded time to finish its graceful shutdown (the "/exit" reply and the
// pages' CloseMessage on the wire), then ends whether or not it has: a
// connection that never lets go cannot hold the program open.
class ServerThread {
 public:
  template <class Body>
  explicit ServerThread(Body body) : end_(std::make_shared<End>()) {
    thread_ = std::thread([end = end_, body = std::move(body)]() mutable {
      body();
      std::lock_guard lock(end->mutex);
      end->done = true;
      end->changed.notify_all();
    });
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

  // Waits until the thread's body has returned or `limit` has passed, then
  // releases the handle: joined when it ended, left to run on otherwise.
  void release_after(std::chrono::milliseconds limit) {
    bool done = false;
    {
      std::unique_lock lock(end_->mutex);
      done = end_->changed.wait_for(lock, limit, [&] { return end_->done; });
    }
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  struct End {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<End> end_;
  std::thread thread_;
};

// A stopped runtime is kept, not destroyed, until the process ends: a
// thread outside it (the GUI thread sending Quit from the tray) may still be
// posting to its executors, and destroying the context under that post
// would free what the post touches. Its tasks never run again: they are
// dropped as the process ends.
void keep_until_exit(std::unique_ptr<Runtime> runtime) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Runtime>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(runtime));
}

}  // namespace

unsigned worker_thread_count() {
  auto value = environment_text(kWorkerThreadsVariable.data());
  // Set to nothing is the same as not set.
  if (!value || value->empty()) {
    unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
  }
  unsigned count = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), count);
  if (ec != std::errc{} || end != value->data() + value->size() || count == 0) {
    throw Error(fmt::format("{} must be a whole number from 1, not \"{}\"", kWorkerThreadsVariable, *value));
  }
  return count;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A refusal leaves the limit as it was; the server then meets it sooner.
  setrlimit(RLIMIT_NOFILE, &limit);
}

SharedRig create_rig(bool dummy) {
  if (dummy) return SharedRig(std::make_unique<DummyRig>());
  return SharedRig(std::make_unique<OmniRigConnection>());
}

void server_thread_main(std::string server_host, std::uint16_t port, bool secure, EventSender event_sender,
                        SharedRig shared_rig, bool local_ui) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(worker_thread_count());
  } catch (...) {
    log_error("Failed building the Runtime", std::current_exception());
    return;
  }

  std::exception_ptr failure;
  try {
    auto task = server_main(std::move(server_host), port, secure, std::move(shared_rig),
                            std::move(event_sender), local_ui, default_url_launcher(), runtime->loops());
    auto done = asio::co_spawn(runtime->first(), std::move(task), asio::use_future);
    done.get();
  } catch (...) {
    failure = std::current_exception();
  }
  runtime->stop();
  keep_until_exit(std::move(runtime));
  // A panic has been reported by the hook already.
  if (failure && !is_panic(failure)) log_error("The web server ended with an error", failure);
}

int program_main(int argc, const char* const* argv, std::string_view server_host) {
  // The panic hook and the log first, so that whatever fails after is reported.
  install_panic_hook();
  init_logging(open_log_file());

  // --help, --version and bad options end here, before any other effect.
  OptionsResult read = read_options(argc, argv);
  if (auto* done = std::get_if<OptionsExit>(&read)) {
    std::fputs(done->out.c_str(), stdout);
    std::fputs(done->err.c_str(), stderr);
    return done->exit_code;
  }
  const Options options = std::get<Options>(read);
  std::string flags = flags_text(options);
  const std::uint16_t local_port = port(options);

  // Named after the flags: copies started with other options run side by side.
  NamedMutex instance_mutex = NamedMutex::create(instance_mutex_name(flags));

  TL_INFO(log::target::main, "Version tag: {}", TUNELINK_VERSION_TAG);
  TL_INFO(log::target::main, "Using production server");

  // The rig is chosen now and connected only by the server.
  std::string host(server_host);
  const bool secure = true;
  const bool local_ui = options.local_ui;
  SharedRig shared_rig = create_rig(options.dummy);

  // Only the first copy runs; a later start asks it to open a page, or to end.
  switch (start_decision(instance_mutex.existed(), options.close)) {
    case StartDecision::Run: break;
    case StartDecision::NoRunningInstance:
      TL_WARN(log::target::main, "No running instance, not closing");
      instance_mutex.close();
      return 0;
    case StartDecision::SendExit: notify_running_instance(local_port, true); return 0;
    case StartDecision::SendOpen:
      TL_INFO(log::target::main, "Server is already running");
      notify_running_instance(local_port, false);
      return 0;
  }

  // Every page holds a descriptor: the usual soft limit of 1,024 would turn
  // pages away long before the system runs short.
  raise_open_file_limit();

  // Every reader subscribes for itself (the exit watcher here, each page in
  // the server), so the channel's first receiver goes at once.
  auto [first_sender, first_receiver] = make_event_channel(16);
  { auto dropped = std::move(first_receiver); }
  EventSender server_sender = first_sender;
  EventReceiver watcher_receiver = first_sender.subscribe();

  // The server runs on a thread of its own, "singleton".
  std::optional<ServerThread> server_thread;
  try {
    server_thread.emplace([host = std::move(host), local_port, sender = std::move(server_sender),
                           rig = std::move(shared_rig), local_ui]() mutable {
      server_thread_main(std::move(host), local_port, secure, std::move(sender), std::move(rig), local_ui);
    });
    pthread_setname_np(server_thread->native_handle(), "singleton");
  } catch (const std::system_error& error) {
    throw Error(error.what());
  }

  // The GUI loop and the tray run on this thread until Quit.
  run_tray(flags, std::move(first_sender), std::move(watcher_receiver));

  // Then the server thread (given up to two seconds to finish
  // the shutdown that Quit began), the mutex, the flags. The mutex is held
  // until then, so a new start cannot race the old server for the port.
  server_thread->release_after(server_shutdown_limit);
  server_thread.reset();
  instance_mutex.close();
  flags.clear();
  return 0;
}

}  // namespace tunelink
