#include "core/log_output.h"

#include "core/log_text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace tunelink::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

// Appends `text`, between `code` and a reset when colouring.
void append_styled(std::string& out, std::string_view code, std::string_view text, Colour colour) {
  if (colour == Colour::On) out += code;
  out += text;
  if (colour == Colour::On) out += kReset;
}

}  // namespace

std::chrono::system_clock::time_point system_now() noexcept { return std::chrono::system_clock::now(); }

void format_line(std::string& out, const Event& event, std::chrono::system_clock::time_point time,
                 Colour colour) {
  if (colour == Colour::On) out += kDim;
  append_time(out, time);
  if (colour == Colour::On) out += kReset;
  out += ' ';
  append_styled(out, level_colour(event.level), level_text(event.level), colour);
  out += ' ';
  append_styled(out, kDim, event.target, colour);
  append_styled(out, kDim, ":", colour);
  out += ' ';
  append_text(out, event.message);
  for (const Field& field : event.fields) {
    out += ' ';
    append_styled(out, kItalic, field.name, colour);
    append_styled(out, kDim, "=", colour);
    if (field.quoted) {
      append_quoted(out, field.value);
    } else {
      append_text(out, field.value);
    }
  }
  out += '\n';
}

FdSink::FdSink(int fd, bool owned, bool serialize) noexcept : fd_(fd), owned_(owned), serialize_(serialize) {
  struct stat info {};
  regular_file_ = fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
}

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdSink::write(std::string_view line) noexcept {
  if (regular_file_) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_to_file(line);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (serialize_) lock.lock();
  write_to_stream(line);
}

// One write call: the kernel appends its bytes in one piece, so a short write
// (a full disk, a file-size limit) leaves exactly those bytes at the end.
// Continuing it would let another writer's line in between.
void FdSink::write_to_file(std::string_view line) noexcept {
  iovec parts[2] = {{const_cast<char*>("\n"), mid_line_ ? std::size_t{1} : std::size_t{0}},
                    {const_cast<char*>(line.data()), line.size()}};
  const std::size_t total = parts[0].iov_len + parts[1].iov_len;
  ssize_t n = 0;
  do {
    n = ::writev(fd_, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return;  // ENOSPC, EBADF...: nothing went in, this line is lost
  const auto written = static_cast<std::size_t>(n);
  if (written == total) {
    mid_line_ = false;
    return;
  }
  const std::size_t of_line = written - parts[0].iov_len;
  take_back(written, written <= parts[0].iov_len ? '\n' : line[of_line - 1]);
}

// Removes the `written` bytes of a line that did not fit from the end of the
// file; `last` is the last of them. Only when the file ends where this
// write left it: cutting another writer's line would tear it. Another copy
// appending in the moment between the check and the cut loses its line
// whole, and the file still ends on a line boundary.
void FdSink::take_back(std::size_t written, char last) noexcept {
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  struct stat info {};
  const off_t start = end - static_cast<off_t>(written);
  if (end >= 0 && start >= 0 && ::fstat(fd_, &info) == 0 && info.st_size == end &&
      ::ftruncate(fd_, start) == 0) {
    // Without O_APPEND the next write goes where this one ended.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) == 0) ::lseek(fd_, start, SEEK_SET);
    return;
  }
  mid_line_ = last != '\n';
}

// Pipes and terminals take a line in several writes when they must; a part
// that went out cannot be taken back.
void FdSink::write_to_stream(std::string_view line) noexcept {
  std::size_t feed = mid_line_ ? 1 : 0;
  std::string_view rest = line;
  while (feed + rest.size() > 0) {
    iovec parts[2] = {{const_cast<char*>("\n"), feed}, {const_cast<char*>(rest.data()), rest.size()}};
    const ssize_t n = ::writev(fd_, parts, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EPIPE, EBADF...: the rest of this line is lost.
      if (feed == 0) mid_line_ = rest.size() < line.size();
      return;
    }
    auto written = static_cast<std::size_t>(n);
    if (feed > 0 && written > 0) {
      feed = 0;
      --written;
      mid_line_ = false;
    }
    rest.remove_prefix(written);
  }
  mid_line_ = false;
}

LineOutput::LineOutput(Filter filter, Colour colour, std::shared_ptr<Sink> sink, Clock clock)
    : filter_(std::move(filter)), colour_(colour), sink_(std::move(sink)), clock_(std::move(clock)) {}

void LineOutput::write(const Event& event) noexcept {
  // One buffer per thread, reused: formatting allocates only when a line
  // is longer than any before it on this thread.
  thread_local std::string buffer;
  try {
    buffer.clear();
    format_line(buffer, event, clock_(), colour_);
  } catch (...) {
    return;
  }
  sink_->write(buffer);
}

}  // namespace tunelink::log
