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

// Where a panic happened: std::source_location where the standard library
// has it; clang 14 (used by clang-tidy) lacks it with this library, so
// there the compiler built-ins stand in.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(
      std::source_location here = std::source_location::current()) noexcept {
    return SourceLocation{here.file_name(), here.line(), here.column()};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, line, column};
  }
#endif
};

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
  Panic(std::string message, SourceLocation location);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const SourceLocation& location() const noexcept { return location_; }

 private:
  std::string message_;
  SourceLocation location_;
};

// Runs the panic hook for `message` at `location`, then throws Panic.
[[noreturn]] void panic(std::string message, SourceLocation location = SourceLocation::current());

// Whether `error` is a Panic, which its hook has already reported.
bool is_panic(const std::exception_ptr& error) noexcept;

// "file:line:column".
std::string location_text(const SourceLocation& location);

}  // namespace tunelink
