#include "platform/log.h"

#include "platform/log_output.h"

#include <atomic>
#include <memory>
#include <utility>

namespace tunelink::log {
namespace {

// Never destroyed: threads that are not joined may still log while the
// process runs its exit handlers.
std::atomic<std::shared_ptr<const Outputs>>& current() {
  static auto* outputs = new std::atomic<std::shared_ptr<const Outputs>>(std::make_shared<const Outputs>());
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
