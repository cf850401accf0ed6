#include "core/log.h"

#include "core/log_output.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace tunelink::log {
namespace {

// The installed outputs. A plain lock around the handle: the emitting
// thread holds it only to copy the handle, and every copy it made stays
// valid while a new set is installed. (libstdc++ 12's
// atomic<shared_ptr>::load ends its critical section with a relaxed
// unlock, so a load does not happen before the next store: a data race.)
class Current {
 public:
  std::shared_ptr<const Outputs> load() const {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  std::shared_ptr<const Outputs> exchange(std::shared_ptr<const Outputs> next) {
    std::lock_guard lock(mutex_);
    outputs_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Outputs> outputs_ = std::make_shared<const Outputs>();
};

// Never destroyed: threads that are not joined may still log while the
// process runs its exit handlers.
Current& current() {
  static auto* outputs = new Current();
  return *outputs;
}

}  // namespace

Outputs install(Outputs outputs) {
  Level most = Level::Off;
  for (const auto& output : outputs) {
    if (output->max_level() > most) most = output->max_level();
  }
  auto next = std::make_shared<const Outputs>(std::move(outputs));
  // Widen before the swap and narrow after it, so no event that the new
  // outputs take is dropped at a call site while the swap is under way.
  if (most > max_level.load()) max_level.store(most);
  auto previous = current().exchange(std::move(next));
  max_level.store(most);
  return *previous;
}

Outputs installed() { return *current().load(); }

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) noexcept {
  const std::shared_ptr<const Outputs> outputs = current().load();
  const Event event{level, target, message, fields};
  for (const auto& output : *outputs) {
    if (output->enabled(level, target)) output->write(event);
  }
}

}  // namespace tunelink::log
