#include "core/log_output.h"

#include "core/log_text.h"

#include <fmt/format.h>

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

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdSink::write(std::string_view line) noexcept {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (serialize_) lock.lock();
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EPIPE, EBADF, ENOSPC...: this line is lost
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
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
