#include "core/log_output.h"

#include "core/log.h"
#include "fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

}  // namespace
}  // namespace tunelink::log
