// Structured logging: events with a level, a target and a message, handed to
// the installed outputs. Emitting never fails.
//
//   TL_INFO(tunelink::log::target::main, "Opening browser at: {}", url);
//
// An event no output takes costs one comparison at the call site.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tunelink::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view main = "tunelink";
inline constexpr std::string_view server = "tunelink::server";
inline constexpr std::string_view omnirig = "tunelink::omnirig";
}  // namespace target

// A named value after the message. Text values are written in double quotes
// with escapes; others (quoted = false) as they stand.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = true;
};

// The most verbose level that any installed output takes; Off until a logger
// is installed.
inline std::atomic<Level> max_level{Level::Off};

inline bool enabled(Level level) noexcept {
  return level != Level::Off && level <= max_level.load(std::memory_order_relaxed);
}

// Hands one event to every output, in the order they were installed.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {}) noexcept;

}  // namespace tunelink::log

#define TL_LOG(level, target, ...)                                      \
  do {                                                                  \
    if (::tunelink::log::enabled(level)) {                              \
      ::tunelink::log::emit(level, target, ::fmt::format(__VA_ARGS__)); \
    }                                                                   \
  } while (false)

#define TL_ERROR(target, ...) TL_LOG(::tunelink::log::Level::Error, target, __VA_ARGS__)
#define TL_WARN(target, ...) TL_LOG(::tunelink::log::Level::Warn, target, __VA_ARGS__)
#define TL_INFO(target, ...) TL_LOG(::tunelink::log::Level::Info, target, __VA_ARGS__)
#define TL_DEBUG(target, ...) TL_LOG(::tunelink::log::Level::Debug, target, __VA_ARGS__)
#define TL_TRACE(target, ...) TL_LOG(::tunelink::log::Level::Trace, target, __VA_ARGS__)
