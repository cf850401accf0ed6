// The program's first start-up steps: the panic hook, the log file in the
// per-user cache folder, and the two log outputs.
//
//   install_panic_hook();
//   LogFile file = open_log_file();   // throws tunelink::Error
//   init_logging(std::move(file));    // throws tunelink::Error
//
// Environment: TUNELINK_LOG holds the directives for "debug.log" (see
// core/log_filter.h); NO_COLOR, when non-empty, keeps colour codes out
// of the file; TUNELINK_BACKTRACE turns call-stack capture for panics on
// (any value but empty and "0", for instance "1" or "full"). A value that is
// not valid UTF-8 counts as unset.
#pragma once

#include "core/log.h"
#include "core/log_filter.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tunelink {

inline constexpr std::string_view kLogFilterVariable = "TUNELINK_LOG";
inline constexpr std::string_view kBacktraceVariable = "TUNELINK_BACKTRACE";
// The panic event's target; it does not begin with "tunelink", so the
// program's own "tunelink=debug" directive does not cover it.
inline constexpr std::string_view kPanicTarget = "panic";

// The open "debug.log", append-only. Owns its descriptor.
class LogFile {
 public:
  LogFile(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  ~LogFile();
  LogFile(LogFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // Gives up ownership of the descriptor.
  int release() noexcept;

 private:
  int fd_;
  std::filesystem::path path_;
};

// Makes the logging panic hook the process-wide one: each panic becomes one
// ERROR event "A panic occurred" (target kPanicTarget) with the fields
// panic.payload, panic.location, panic.backtrace and panic.note, and nothing
// on standard error. Also ignores SIGPIPE, so that writes to a closed
// standard output or error fail quietly instead of ending the process, and
// puts /dev/null on standard input, output or error when the program was
// started with one of them closed, so no file opened later takes its place.
void install_panic_hook();

// Finds Local AppData and Roaming AppData, creates
// <Local AppData>/vexa/quillbeacon/cache with its parents and opens
// debug.log there for appending (created when missing). Logs nothing.
// Throws tunelink::Error:
//   "Could not find the local data folder: neither XDG_DATA_HOME nor HOME is an absolute path"
//   "Could not find the config folder: neither XDG_CONFIG_HOME nor HOME is an absolute path"
//   "Could not create the log folder <path>", caused by the system's reason
//   "Could not open the log file <path>", caused by the system's reason
LogFile open_log_file();

// The file output's filter for a TUNELINK_LOG value (nullopt: unset):
// the value's directives, or INFO for every target when it gives none, and
// "tunelink=debug" in place of any directive for exactly "tunelink".
// Throws tunelink::Error "Could not read the log filter in TUNELINK_LOG"
// caused by the directive's error.
log::Filter file_filter(std::optional<std::string_view> variable);

// Installs the process-wide logger: standard output first (INFO and above of
// every target, no colour codes, one write per line), then `file` through
// file_filter(TUNELINK_LOG), coloured unless NO_COLOR is non-empty.
// Throws as file_filter does; nothing is installed then.
void init_logging(LogFile file);

// The value of an environment variable, or nullopt when it is unset or not
// valid UTF-8.
std::optional<std::string_view> environment_text(const char* name);

}  // namespace tunelink
