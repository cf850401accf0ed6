/*
 * Prepares what the program needs before anything else can report failures. install_panic_hook
 * turns each panic into one log event and puts /dev/null on any closed standard descriptor.
 * open_log_file creates the cache folder and hands back an owned LogFile. init_logging builds the
 * file filter from the environment first, and only then releases the LogFile's descriptor to the
 * file output. Because of that order, a filter error throws while the LogFile still owns the
 * descriptor, so its destructor closes it.
 */
#include "shell/logging_setup.h"

#include "core/errors.h"
#include "core/log_output.h"
#include "core/log_text.h"
#include "platform/known_folders.h"
#include "platform/panic.h"

#include <fcntl.h>
#include <unistd.h>
#include <boost/stacktrace.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tunelink {
namespace {

// Unset, not valid UTF-8, empty or "0" turn capture off; any other value, such as "1" or "full",
// turns it on.
bool backtrace_enabled() {
  const auto value = environment_text(kBacktraceVariable.data());
  return value && !value->empty() && *value != "0";
}

// At most 256 frames are kept. Trailing newlines are stripped so that the field ends with the last
// frame.
std::string backtrace_text() {
  // Skip this function's own frame; the rest runs from the hook outwards.
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 256));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The hook is noexcept, so nothing may escape it. The payload field appears only when the panic
// carried one, and the note only when capture is off.
void logging_panic_hook(const PanicInfo& info) noexcept {
  try {
    std::vector<log::Field> fields;
    if (info.payload) fields.push_back({"panic.payload", std::string(*info.payload), true});
    fields.push_back({"panic.location", std::string(info.location), true});
    const bool capture = backtrace_enabled();
    fields.push_back({"panic.backtrace", capture ? backtrace_text() : "disabled backtrace", false});
    if (!capture) {
      fields.push_back({"panic.note",
                        "run with `TUNELINK_BACKTRACE=1` environment variable to display a backtrace", true});
    }
    log::emit(log::Level::Error, kPanicTarget, "A panic occurred", fields);
  } catch (...) {
    // Out of memory while reporting: the panic still ends its thread.
  }
}

// A program started with standard input, output or error closed would hand
// that descriptor number to the next file it opens (the log file, a
// socket), and standard output's copy of the log would land there. /dev/null
// takes the free number, so those writes go nowhere as they should.
void occupy_closed_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // F_GETFD fails with EBADF only for a number that is not open; any other result leaves the
    // descriptor alone. Standard input gets a read-only /dev/null and the other two get write-only
    // ones.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // The loop runs upward, so the lower numbers are already taken and open normally returns fd
    // itself. dup2 covers any other number that open hands back.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// Returns the folder's path, or throws Error carrying `what` as its message.
std::filesystem::path folder_or_fail(platform::KnownFolder folder, const char* what) {
  if (auto path = platform::known_folder_path(folder)) return *path;
  throw Error(what);
}

}  // namespace

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The current descriptor is closed before another is taken over. Self-assignment changes nothing.
LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// After this call the caller must close the descriptor; this object's destructor no longer will.
int LogFile::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<std::string_view> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !log::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

void install_panic_hook() {
  // SIGPIPE is ignored before anything writes to a standard stream.
  std::signal(SIGPIPE, SIG_IGN);
  occupy_closed_standard_descriptors();
  set_panic_hook(logging_panic_hook);
}

LogFile open_log_file() {
  const auto local = folder_or_fail(platform::KnownFolder::LocalAppData,
                                    "Could not find the local data folder: neither XDG_DATA_HOME nor HOME "
                                    "is an absolute path");
  folder_or_fail(platform::KnownFolder::RoamingAppData,
                 "Could not find the config folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");

  const auto cache = local / "vexa" / "quillbeacon" / "cache";
  std::error_code error;
  // A folder that already exists is not an error here; only a real failure sets `error`.
  std::filesystem::create_directories(cache, error);
  if (error) {
    try {
      // It is thrown and caught at once, so that rethrow_with_context has a current exception to
      // keep as the cause.
      throw std::system_error(error);
    } catch (const std::exception&) {
      rethrow_with_context("Could not create the log folder " + cache.string());
    }
  }

  auto path = cache / "debug.log";
  // O_APPEND puts every write at the end of the file. O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int code = errno;
    try {
      throw Error(std::generic_category().message(code));
    } catch (const Error&) {
      rethrow_with_context("Could not open the log file " + path.string());
    }
  }
  return LogFile(fd, std::move(path));
}

log::Filter file_filter(std::optional<std::string_view> variable) {
  log::Filter filter;
  if (variable) {
    try {
      filter = log::Filter::parse(*variable);
    } catch (const Error&) {
      rethrow_with_context("Could not read the log filter in TUNELINK_LOG");
    }
  }
  // For example, with TUNELINK_LOG unset the filter is INFO for every target plus the main target
  // at DEBUG. With "warn" it is WARN plus the same main-target directive.
  if (filter.empty()) filter.add(log::Directive{std::nullopt, std::nullopt, log::Level::Info});
  // The main-target directive is always added last, after whatever the variable gave.
  filter.add(log::Directive{std::string(log::target::main), std::nullopt, log::Level::Debug});
  return filter;
}

void init_logging(LogFile file) {
  log::Filter filter = file_filter(environment_text(kLogFilterVariable.data()));
  const auto no_color = environment_text("NO_COLOR");
  const log::Colour colour = no_color && !no_color->empty() ? log::Colour::Off : log::Colour::On;

  auto stdout_output =
      std::make_shared<log::LineOutput>(log::Filter::at_most(log::Level::Info), log::Colour::Off,
                                        std::make_shared<log::FdSink>(STDOUT_FILENO, false, true));
  auto file_output = std::make_shared<log::LineOutput>(std::move(filter), colour,
                                                       std::make_shared<log::FdSink>(file.release(), true));
  // The order sets standard output as the first output and the file as the second.
  log::install({std::move(stdout_output), std::move(file_output)});
}

}  // namespace tunelink
