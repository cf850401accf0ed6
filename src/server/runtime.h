// The server's asynchronous runtime: independent event loops, one io_context
// per worker thread, each run by that thread alone. A connection and all it
// starts stay on one loop, so nothing on the hot path crosses threads.
//
//   Runtime runtime(4);
//   HttpServer server(runtime.loops(), endpoint, router);
//   asio::co_spawn(runtime.first(), server.serve(until_quit), asio::detached);
//   ...
//   runtime.stop();  // or drop it: the loops stop, then their tasks are dropped
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace tunelink {

class Runtime {
 public:
  // Starts `workers` threads, named "tl-worker", one loop each; throws what
  // starting a thread throws, with the ones already started stopped.
  explicit Runtime(unsigned workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the loops, then destroys them, the first last: tasks of the
  // others may hold what lives on it (the server's state), never the other
  // way round.
  ~Runtime();

  // The loop the server's own tasks run on (the listener, the shutdown).
  boost::asio::io_context& first() { return loop(0); }
  boost::asio::io_context& loop(unsigned index) { return loops_.at(index)->context; }

  // Every loop's executor, the first loop's first.
  std::vector<boost::asio::any_io_executor> loops() const;

  // The thread that runs loop `index`.
  std::thread::id thread_id(unsigned index) const { return loops_.at(index)->thread.get_id(); }

  // Ends the workers: nothing runs on the loops any more. The tasks left are
  // dropped when the runtime is destroyed.
  void stop();

 private:
  struct Loop {
    // Run by one thread: the context can leave out what only a shared one needs.
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };

  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace tunelink
