// Broken invariants. `panic` reports through the process-wide panic hook and
// then throws `Panic`, so only the thread or task it happens on ends:
//
//   if (slot >= slots_.size()) panic(fmt::format("slot {} out of range", slot));
//
// Thread bodies and task boundaries catch it. Panic derives from
// std::exception but not from tunelink::Error, so code that handles
// ordinary failures (catch (const Error&)) lets it pass, while a boundary
// that catches std::exception ends the task as it should. The hook has
// already reported it: a boundary may skip logging it again
// (dynamic_cast<const Panic*>).
//
// An exception that escapes everything, or any other call of
// std::terminate, is reported through the same hook (location "unknown")
// before the process aborts; an escaped Panic is not reported twice.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tunelink {

struct PanicInfo {
  // The panic's text, when it carries one.
  std::optional<std::string_view> payload;
  // "file:line:column" of the failure, or "unknown".
  std::string_view location;
};

using PanicHook = void (*)(const PanicInfo& info) noexcept;

// Makes `hook` the process-wide panic hook and returns the previous one. The
// first call also routes std::terminate to the hook. The default hook
// writes "panicked at <location>" and the payload to standard error.
PanicHook set_panic_hook(PanicHook hook) noexcept;

class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location location);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& location() const noexcept { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

// Runs the panic hook for `message` at `location`, then throws Panic.
[[noreturn]] void panic(std::string message, std::source_location location = std::source_location::current());

// "file:line:column".
std::string location_text(const std::source_location& location);

}  // namespace tunelink
