#include "core/rig_thread.h"

#include <pthread.h>

#include <utility>

namespace tunelink {

RigThread::~RigThread() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->wake.notify_one();
  // What the jobs hold is released here, outside the lock.
  dropped.clear();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // released by a job of its own: it ends after that job
  } else {
    thread_.join();
  }
}

void RigThread::post(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (!thread_.joinable()) {
      thread_ = std::thread([state = state_] { run(state); });
      pthread_setname_np(thread_.native_handle(), "tl-rig");
    }
  }
  state_->wake.notify_one();
}

void RigThread::run(const std::shared_ptr<State>& state) {
  std::deque<Job> batch;
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      if (state->stopping) return;
      // All at once: a burst of polls costs one wake-up.
      batch.swap(state->jobs);
    }
    while (!batch.empty()) {
      {
        Job job = std::move(batch.front());
        batch.pop_front();
        job();
      }
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
    }
  }
}

}  // namespace tunelink
