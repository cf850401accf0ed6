#include "core/log_output.h"

#include "core/log.h"
#include "fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace tunelink::log {
namespace {

using namespace std::chrono;

// 2025-03-01T09:15:42.061337 and 999 ns, which must be truncated away.
system_clock::time_point fixed_time() {
  return sys_days{year{2025} / March / 1} + hours{9} + minutes{15} + seconds{42} + microseconds{61337} +
         nanoseconds{999};
}

std::string line_of(const Event& event, Colour colour, system_clock::time_point time = fixed_time()) {
  std::string out;
  format_line(out, event, time, colour);
  return out;
}

class StringSink final : public Sink {
 public:
  void write(std::string_view line) noexcept override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LogLine, GoldenLinesWithoutColour) {
  const Field panic_fields[] = {
      {"panic.payload", "boom \"x\"\\\n\t\x01", true},
      {"panic.backtrace", "disabled backtrace", false},
  };
  // NEL, a C1 control, is escaped like the ASCII ones; NBSP is not a control.
  const Field control_fields[] = {
      {"c", std::string("\r\0\x7f\u0085\u009f\u00a0", 9), true},
  };
  // Lines are UTF-8 whatever bytes the program hands over.
  const Field broken_fields[] = {
      {"q", "\xc3(", true},
      {"raw", "\xe2\x82", false},
  };
  struct Row {
    Event event;
    std::string expected;
  };
  const Row rows[] = {
      {{Level::Info, "tunelink", "Opening browser at: http://127.0.0.1:3000", {}},
       "2025-03-01T09:15:42.061337Z  INFO tunelink: Opening browser at: http://127.0.0.1:3000\n"},
      {{Level::Warn, "tunelink::server", "w", {}}, "2025-03-01T09:15:42.061337Z  WARN tunelink::server: w\n"},
      {{Level::Error, "t", "e", {}}, "2025-03-01T09:15:42.061337Z ERROR t: e\n"},
      {{Level::Debug, "t", "d", {}}, "2025-03-01T09:15:42.061337Z DEBUG t: d\n"},
      {{Level::Trace, "t", "message \"as is\"\n", {}},
       "2025-03-01T09:15:42.061337Z TRACE t: message \"as is\"\n\n"},
      {{Level::Error, "panic", "A panic occurred", panic_fields},
       "2025-03-01T09:15:42.061337Z ERROR panic: A panic occurred "
       "panic.payload=\"boom \\\"x\\\"\\\\\\n\\t\\u{1}\" panic.backtrace=disabled backtrace\n"},
      {{Level::Info, "t", "m", control_fields},
       "2025-03-01T09:15:42.061337Z  INFO t: m c=\"\\r\\0\\u{7f}\\u{85}\\u{9f}\u00a0\"\n"},
      {{Level::Info, "t", "bad \xff byte", broken_fields},
       "2025-03-01T09:15:42.061337Z  INFO t: bad \uFFFD byte q=\"\uFFFD(\" raw=\uFFFD\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(line_of(row.event, Colour::Off), row.expected);
}

TEST(LogLine, TimeIsUtcWithTruncatedMicroseconds) {
  const Event event{Level::Info, "t", "m", {}};
  EXPECT_EQ(line_of(event, Colour::Off,
                    sys_days{year{1999} / December / 31} + hours{23} + minutes{59} + seconds{59} +
                        nanoseconds{999'999'999}),
            "1999-12-31T23:59:59.999999Z  INFO t: m\n");
  EXPECT_EQ(line_of(event, Colour::Off, system_clock::time_point{}),
            "1970-01-01T00:00:00.000000Z  INFO t: m\n");
}

TEST(LogLine, ColourCodesMarkEverythingButMessageAndValues) {
  const Field fields[] = {{"name", "v", true}, {"n", "7", false}};
  const std::string expected =
      "\x1b[2m2025-03-01T09:15:42.061337Z\x1b[0m \x1b[32m INFO\x1b[0m "
      "\x1b[2mtunelink\x1b[0m\x1b[2m:\x1b[0m hello "
      "\x1b[3mname\x1b[0m\x1b[2m=\x1b[0m\"v\" \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m7\n";
  EXPECT_EQ(line_of({Level::Info, "tunelink", "hello", fields}, Colour::On), expected);

  const std::map<Level, std::string> level_codes = {{Level::Trace, "\x1b[35mTRACE"},
                                                    {Level::Debug, "\x1b[34mDEBUG"},
                                                    {Level::Info, "\x1b[32m INFO"},
                                                    {Level::Warn, "\x1b[33m WARN"},
                                                    {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, code] : level_codes) {
    EXPECT_NE(line_of({level, "t", "m", {}}, Colour::On).find("\x1b[0m " + code + "\x1b[0m "),
              std::string::npos)
        << code;
  }
}

TEST(LogInstall, OutputsGetEventsInOrderThroughTheirFilters) {
  auto first = std::make_shared<StringSink>();
  auto second = std::make_shared<StringSink>();
  const Clock clock = fixed_time;
  const auto previous = install({
      std::make_shared<LineOutput>(Filter::at_most(Level::Info), Colour::Off, first, clock),
      std::make_shared<LineOutput>(Filter::parse("off,tunelink=debug"), Colour::Off, second, clock),
  });
  EXPECT_EQ(max_level.load(), Level::Debug);
  EXPECT_FALSE(enabled(Level::Trace));
  TL_DEBUG(target::main, "debug {}", 1);
  TL_INFO(target::server, "info {}", 2);
  TL_TRACE(target::main, "never formatted {}", 3);
  install(previous);

  EXPECT_EQ(first->lines,
            std::vector<std::string>{"2025-03-01T09:15:42.061337Z  INFO tunelink::server: info 2\n"});
  EXPECT_EQ(second->lines,
            (std::vector<std::string>{"2025-03-01T09:15:42.061337Z DEBUG tunelink: debug 1\n",
                                      "2025-03-01T09:15:42.061337Z  INFO tunelink::server: info 2\n"}));
}

TEST(LogInstall, CaptureRecordsEventsAndRestoresThePreviousLogger) {
  auto outer = std::make_shared<StringSink>();
  const auto previous =
      install({std::make_shared<LineOutput>(Filter::at_most(Level::Info), Colour::Off, outer, fixed_time)});
  {
    testing::LogCapture capture;
    EXPECT_EQ(max_level.load(), Level::Trace);
    const Field fields[] = {{"k", "v", true}};
    emit(Level::Trace, "x::y", "hello", fields);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, Level::Trace);
    EXPECT_EQ(events[0].target, "x::y");
    EXPECT_EQ(events[0].message, "hello");
    EXPECT_EQ(events[0].field("k"), "v");
    EXPECT_TRUE(events[0].line.ends_with("Z TRACE x::y: hello k=\"v\"")) << events[0].line;
  }
  EXPECT_EQ(max_level.load(), Level::Info);
  TL_INFO(target::main, "after");
  install(previous);
  EXPECT_EQ(outer->lines, std::vector<std::string>{"2025-03-01T09:15:42.061337Z  INFO tunelink: after\n"});
}

// Many threads logging long lines to one O_APPEND file: every line arrives
// whole, none interleaved with another.
TEST(LogFile, LinesAreNeverTornAcrossThreads) {
  const auto path = std::filesystem::temp_directory_path() / ("tl_log_torn_" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const auto previous = install({std::make_shared<LineOutput>(Filter::at_most(Level::Trace), Colour::On,
                                                              std::make_shared<FdSink>(fd, true))});
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string filler(1000 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) TL_INFO(target::main, "{} {} {}", t, i, filler);
      });
    }
  }
  install(previous);

  std::ifstream in(path);
  std::map<int, int> next_index;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const auto start = line.find("\x1b[2m:\x1b[0m ");
    ASSERT_NE(start, std::string::npos) << line.substr(0, 80);
    std::istringstream fields(line.substr(start + 9));
    int t = -1;
    int i = -1;
    std::string filler;
    fields >> t >> i >> filler;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    EXPECT_EQ(filler, std::string(1000 + t * 37, static_cast<char>('a' + t)));
    EXPECT_EQ(i, next_index[t]++);  // per-thread order is kept
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::filesystem::remove(path);
}

// The lines the full-disk child writes: a number, then a filler of a
// length of its own, so that a torn or glued line shows.
std::string numbered_line(int i) {
  return "line " + std::to_string(i) + " " +
         std::string(200 + (i * 397) % 1500, static_cast<char>('a' + i % 26)) + "\n";
}

// In a mount namespace of its own (a child process: the namespace needs a
// single thread, and it ends with the child), a 64 KiB tmpfs is filled up,
// and lines are logged while a little room comes free now and then: lines
// that fit go in whole, a line that fits only in part is taken back out.
// The child hands the log's contents back through a pipe; exit code 2 means
// no namespace could be made here.
std::string log_written_on_a_full_disk(int lines) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    char folder[] = "/tmp/tl_full_disk_XXXXXX";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdtemp(folder) == nullptr) {
      ::_exit(2);
    }
    if (::mount("tmpfs", folder, "tmpfs", 0, "size=64k") != 0) ::_exit(2);
    const std::string filler_path = std::string(folder) + "/filler";
    const std::string log_path = std::string(folder) + "/debug.log";
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const int filler = ::open(filler_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    off_t filled = 0;
    while (::write(filler, block.data(), block.size()) == static_cast<ssize_t>(block.size())) filled += 4096;
    {
      FdSink sink(log_fd, true);
      for (int i = 0; i < lines; ++i) {
        // Every fifth line a page comes free: the next lines fill it, and
        // one of them fits only in part.
        if (i % 5 == 0 && filled >= 4096) {
          filled -= 4096;
          if (::ftruncate(filler, filled) != 0) ::_exit(3);
        }
        sink.write(numbered_line(i));
      }
    }
    std::ifstream in(log_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(pipe_fds[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(3);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n = 0; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return "no namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  return text;
}

TEST(LogFile, OnAFullDiskALineIsLostWholeAndNeverGluedToTheNext) {
  constexpr int kLines = 200;
  const std::string text = log_written_on_a_full_disk(kLines);
  if (text == "no namespace") GTEST_SKIP() << "no mount namespace and tmpfs here (needs root)";
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  std::string line;
  int whole = 0;
  int last = -1;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("line ([0-9]+) [a-z]+"))) << line.substr(0, 60);
    const int i = std::stoi(m[1]);
    EXPECT_EQ(line + "\n", numbered_line(i)) << line.substr(0, 60);
    EXPECT_GT(i, last);
    last = i;
    ++whole;
  }
  // Both happened: some lines fitted, some did not.
  EXPECT_GT(whole, 10);
  EXPECT_LT(whole, kLines);
}

// A pipe takes a line in parts; when it stops taking one midway, the part
// that went out stays, and the next line starts on a line of its own.
TEST(LogPipe, ALineCutOffMidwayIsNotGluedToTheNext) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string chunk(4096, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  char buffer[65536];
  ASSERT_EQ(::read(fds[0], buffer, 4096), 4096);  // room for part of the next line
  FdSink sink(fds[1], true);
  sink.write(std::string(10000, 'a') + "\n");
  std::string sent;
  for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    sent.append(buffer, static_cast<std::size_t>(n));
  ASSERT_GT(sent.find('a'), 0U);  // a part of the line went out
  ASSERT_NE(sent.find('a'), std::string::npos);
  sink.write("next\n");
  sink.write("after\n");
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "\nnext\nafter\n");
  ::close(fds[0]);
}

}  // namespace
}  // namespace tunelink::log
