// The thread that rig operations run on for callers that must never wait
// for the rig: the web server's event loops. An automation call has no time
// limit, and a loop that waited for one would stall every connection on it.
//
//   RigThread thread;
//   thread.post([&rig] { rig.get_state(); });   // runs later, on the rig's thread
//
// Jobs run one after another, in the order they were posted. The thread
// starts with the first job, so a rig that is only called directly (the
// server's start-up, a second start) never has one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tunelink {

class RigThread {
 public:
  using Job = std::function<void()>;

  RigThread() = default;
  RigThread(const RigThread&) = delete;
  RigThread& operator=(const RigThread&) = delete;
  // Drops the jobs not yet begun and waits for the one under way.
  ~RigThread();

  void post(Job job);

 private:
  // Shared with the thread, which may outlive this object when a job's own
  // captures release it.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // guarded by state_->mutex until it has started
};

}  // namespace tunelink
