// Placeholder until the logging facility lands: events go nowhere.
#include "platform/log.h"

namespace tunelink::log {
void emit(Level, std::string_view, std::string_view, std::span<const Field>) noexcept {}
}  // namespace tunelink::log
