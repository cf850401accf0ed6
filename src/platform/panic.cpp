/*
 * Reports panics through a replaceable process-wide hook and then throws Panic; once
 * set_panic_hook has run, std::terminate also reports through that hook before aborting. A
 * thread-local flag keeps a panic raised inside the hook from being reported again.
 */
#include "platform/panic.h"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tunelink {
namespace {

void default_hook(const PanicInfo& info) noexcept {
  try {
    std::string text = info.payload ? fmt::format("panicked at {}:\n{}\n", info.location, *info.payload)
                                    : fmt::format("panicked at {}\n", info.location);
    // Writes straight to the descriptor; an exception from formatting is swallowed because the
    // hook must not throw.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  } catch (...) {
  }
}

std::atomic<PanicHook> current_hook{default_hook};

// A panic raised while the hook runs on this thread (say, inside an output)
// is not reported again: that would recurse without end.
thread_local bool in_hook = false;

void run_hook(const PanicInfo& info) noexcept {
  if (in_hook) return;
  in_hook = true;
  current_hook.load()(info);
  in_hook = false;
}

[[noreturn]] void on_terminate() noexcept {
  static std::atomic<bool> entered{false};
  // Only the first entry reports; a later terminate, including one raised while the hook runs,
  // goes straight to abort.
  if (!entered.exchange(true)) {
    std::string payload;
    bool has_payload = false;
    bool reported = false;
    if (const std::exception_ptr error = std::current_exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const Panic&) {
        reported = true;
      } catch (const std::exception& e) {
        payload = e.what();
        has_payload = true;
      } catch (...) {
      }
    }
    if (!reported) {
      run_hook(PanicInfo{has_payload ? std::optional<std::string_view>(payload) : std::nullopt, "unknown"});
    }
  }
  std::abort();
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) noexcept {
  static std::once_flag routed;
  std::call_once(routed, [] { std::set_terminate(on_terminate); });
  // The previous hook is returned so a caller can put it back later.
  return current_hook.exchange(hook);
}

Panic::Panic(std::string message, SourceLocation location)
    : message_(std::move(message)), location_(location) {}

std::string location_text(const SourceLocation& location) {
  return fmt::format("{}:{}:{}", location.file, location.line, location.column);
}

void panic(std::string message, SourceLocation location) {
  // PanicInfo only views its text, so the location string is kept here until the hook returns.
  const std::string where = location_text(location);
  run_hook(PanicInfo{message, where});
  throw Panic(std::move(message), location);
}

bool is_panic(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const Panic&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tunelink
