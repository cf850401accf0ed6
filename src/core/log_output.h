// The outputs behind log::emit and how they are installed.
//
// An output decides per event whether it takes it and writes it. The usual
// one, LineOutput, formats each event whole into a buffer of the emitting
// thread and hands the line to its sink in one call:
//
//   auto out = std::make_shared<LineOutput>(Filter::at_most(Level::Info), Colour::Off,
//                                           std::make_shared<FdSink>(STDOUT_FILENO));
//   log::install({out});
//
// The line: "2025-03-01T09:15:42.061337Z  INFO tunelink: message name=\"value\"".
#pragma once

#include "core/log.h"
#include "core/log_filter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunelink::log {

struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Output {
 public:
  virtual ~Output() = default;
  // The most verbose level this output can take; emit's call-site check
  // uses the most verbose of all installed outputs.
  virtual Level max_level() const noexcept = 0;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // Never throws: a line that cannot be written is lost.
  virtual void write(const Event& event) noexcept = 0;
};

using Outputs = std::vector<std::shared_ptr<Output>>;

// Makes `outputs` the process-wide logger (events go to them in this order)
// and returns the previous one. Threads that are emitting keep the outputs
// they started with until their event is written.
Outputs install(Outputs outputs);

// The outputs currently installed.
Outputs installed();

// Where a finished line goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) noexcept = 0;
};

// Writes each line to a file descriptor with one write call. A line that
// cannot be written whole is lost, and never torn: in a regular file the
// part that went in is taken out again (when nothing was appended after it;
// otherwise, and on other descriptors where a short write is continued, the
// next line is begun with a line feed of its own). EINTR is retried. Lines
// to a regular file are always written under a lock of this sink, since
// taking a part back out needs the end of the file to be that line's; with
// `serialize`, lines to other descriptors (standard output to a pipe or a
// terminal) are too.
class FdSink final : public Sink {
 public:
  // Takes ownership of `fd` (closes it) when `owned`.
  explicit FdSink(int fd, bool owned = false, bool serialize = false) noexcept;
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  void write(std::string_view line) noexcept override;
  int fd() const noexcept { return fd_; }

 private:
  void write_to_file(std::string_view line) noexcept;
  void write_to_stream(std::string_view line) noexcept;
  void take_back(std::size_t written, char last) noexcept;

  int fd_;
  bool owned_;
  bool serialize_;
  bool regular_file_ = false;
  // The descriptor's last line ended without its line feed: the next line
  // begins with one.
  bool mid_line_ = false;
  std::mutex mutex_;
};

enum class Colour : bool { Off = false, On = true };

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The system clock; the default of every output.
std::chrono::system_clock::time_point system_now() noexcept;

// Appends the event's line, line feed included. With Colour::On the time,
// level, target, colon, field names and '=' carry ANSI codes; the message
// and field values never do.
void format_line(std::string& out, const Event& event, std::chrono::system_clock::time_point time,
                 Colour colour);

class LineOutput final : public Output {
 public:
  LineOutput(Filter filter, Colour colour, std::shared_ptr<Sink> sink, Clock clock = system_now);

  Level max_level() const noexcept override { return filter_.max_level(); }
  bool enabled(Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }
  void write(const Event& event) noexcept override;

  const Filter& filter() const noexcept { return filter_; }
  Colour colour() const noexcept { return colour_; }

 private:
  Filter filter_;
  Colour colour_;
  std::shared_ptr<Sink> sink_;
  Clock clock_;
};

}  // namespace tunelink::log
