/*
 * Tests the start-up logging pieces: open_log_file, which finds the data folder from XDG_DATA_HOME
 * or HOME and opens cache/debug.log beneath it for appending; file_filter, which turns
 * TUNELINK_LOG into the log file's filter; init_logging, which installs standard output and the
 * file as outputs; and the panic hook, which reports a panic as one error event. ScopedEnv and
 * TempDir keep each test's environment and disk apart, and dup and dup2 redirect standard output
 * or error around a call. The tests that expect init_logging to succeed save log::installed()
 * first and reinstall it afterwards.
 */
#include "shell/logging_setup.h"

#include "core/errors.h"
#include "core/log_output.h"
#include "fixtures/log_capture.h"
#include "platform/panic.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tunelink {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  // Each name's old value is saved before the new one is set; nullopt unsets. Restoring in reverse
  // order means a name listed twice ends at the value it had before the first entry.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  // Copying is deleted so one saved state is never restored twice.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class TempDir {
 public:
  // mkdtemp gives the folder a unique suffix; the destructor removes it with an error_code so
  // cleanup never throws.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tl_logging_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the error_chain of whatever std::exception the action throws, or an empty vector when it
// throws nothing, so a test expecting an error also fails when none comes.
std::vector<std::string> chain_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return error_chain(e);
  }
  return {};
}

// The log sits at <data folder>/vexa/quillbeacon/cache/debug.log. XDG_CONFIG_HOME gets an absolute
// path that does not exist; the config folder only has to be given as an absolute path, not
// created.
TEST(OpenLogFile, CreatesTheCacheFolderAndAppends) {
  TempDir tmp;
  const fs::path log = tmp.path() / "data" / "vexa" / "quillbeacon" / "cache" / "debug.log";
  {
    ScopedEnv env{{"XDG_DATA_HOME", (tmp.path() / "data").string()}, {"XDG_CONFIG_HOME", "/nowhere/config"}};
    LogFile file = open_log_file();
    EXPECT_EQ(file.path(), log);
    ASSERT_EQ(::write(file.fd(), "one\n", 4), 4);
  }
  {
    // A second start appends to the same file; the folder already exists.
    ScopedEnv env{{"XDG_DATA_HOME", (tmp.path() / "data").string()}, {"XDG_CONFIG_HOME", "/nowhere/config"}};
    LogFile file = open_log_file();
    // Seeking to the start would make a plain write overwrite "one"; in append mode the write
    // still lands at the end, giving "one\ntwo\n".
    ASSERT_EQ(::lseek(file.fd(), 0, SEEK_SET), 0);  // append mode ignores the position
    ASSERT_EQ(::write(file.fd(), "two\n", 4), 4);
  }
  EXPECT_EQ(read_file(log), "one\ntwo\n");

  // Without the XDG variables both folders come from HOME.
  ScopedEnv env{{"XDG_DATA_HOME", std::nullopt},
                {"XDG_CONFIG_HOME", "relative/ignored"},
                {"HOME", tmp.path().string()}};
  // A relative XDG_CONFIG_HOME counts as unset, so both folders fall back to HOME, and the data
  // folder becomes HOME/.local/share.
  EXPECT_EQ(open_log_file().path(), tmp.path() / ".local/share/vexa/quillbeacon/cache/debug.log");
}

// Each row sets XDG_DATA_HOME, XDG_CONFIG_HOME and HOME, with nullopt meaning unset; unset, empty
// and relative values all count as missing. Once both folders are found, a failure creating the
// folders or opening the file adds the system's reason as a second link: a regular file in the
// path gives "Not a directory", and a folder named debug.log gives "Is a directory".
TEST(OpenLogFile, ReportsEachFailingStep) {
  TempDir tmp;
  const fs::path blocker = tmp.path() / "file";
  std::ofstream(blocker) << "not a folder";
  const fs::path has_dir_log = tmp.path() / "dirlog";
  fs::create_directories(has_dir_log / "vexa/quillbeacon/cache/debug.log");

  const std::string no_local =
      "Could not find the local data folder: neither XDG_DATA_HOME nor HOME is an absolute path";
  const std::string no_roaming =
      "Could not find the config folder: neither XDG_CONFIG_HOME nor HOME is an absolute path";
  struct Row {
    std::optional<std::string> data, config, home;
    std::vector<std::string> chain;
  };
  const Row rows[] = {
      {std::nullopt, "/c", std::nullopt, {no_local}},
      {"relative", "/c", "also/relative", {no_local}},
      {"", "/c", "", {no_local}},
      {"/d", std::nullopt, std::nullopt, {no_roaming}},
      {"/d", "relative", "", {no_roaming}},
      {blocker.string(),
       "/c",
       std::nullopt,
       {"Could not create the log folder " + (blocker / "vexa/quillbeacon/cache").string(),
        "Not a directory"}},
      {has_dir_log.string(),
       "/c",
       std::nullopt,
       {"Could not open the log file " + (has_dir_log / "vexa/quillbeacon/cache/debug.log").string(),
        "Is a directory"}},
  };
  for (const auto& row : rows) {
    ScopedEnv env{{"XDG_DATA_HOME", row.data}, {"XDG_CONFIG_HOME", row.config}, {"HOME", row.home}};
    EXPECT_EQ(chain_of([] { open_log_file(); }), row.chain) << row.data.value_or("(unset)");
  }

  // A folder that refuses new entries even for root.
  ScopedEnv env{{"XDG_DATA_HOME", "/proc/self"}, {"XDG_CONFIG_HOME", "/c"}};
  // Only the first link is compared here; the second carries the system's reason.
  const auto chain = chain_of([] { open_log_file(); });
  ASSERT_EQ(chain.size(), 2U);
  EXPECT_EQ(chain[0], "Could not create the log folder /proc/self/vexa/quillbeacon/cache");
}

// Started with standard output closed, the log file must not become
// descriptor 1: standard output's copy of every line would land in it.
TEST(OpenLogFile, NeverTakesTheNumberOfAClosedStandardOutput) {
  TempDir tmp;
  ScopedEnv env{{"XDG_DATA_HOME", tmp.path().string()}, {"XDG_CONFIG_HOME", "/c"}};
  // Flushing first keeps buffered text from being written later into whatever takes descriptor 1.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  // With descriptor 1 closed, an open returns the lowest free number, which is 1, so these calls
  // would hand it to the log file unless it is filled first. The test expects it to end up open on
  // /dev/null.
  install_panic_hook();
  LogFile file = open_log_file();
  struct stat out {};
  const bool out_open = ::fstat(STDOUT_FILENO, &out) == 0;
  const int file_fd = file.fd();
  // If the log file did take descriptor 1, dup2 below replaces it; release stops the LogFile from
  // closing the restored standard output when it is destroyed.
  if (file_fd == STDOUT_FILENO) file.release();  // keep the restored descriptor open
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  EXPECT_NE(file_fd, STDOUT_FILENO);
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  ASSERT_TRUE(out_open);
  // Equal st_rdev shows descriptor 1 was open on the same device as /dev/null.
  EXPECT_EQ(out.st_rdev, null.st_rdev);
}

// Each row gives TUNELINK_LOG (nullopt meaning unset) and the decisions its filter must make.
// Unset, empty and a list of empty directives all behave alike: info by default, debug but not
// trace for the program's targets, error for the panic target. A tunelink=... directive is
// replaced by the program's own debug directive, while a more specific one such as
// tunelink::server=warn still wins for that target. Once any directive is given, the info default
// goes: unnamed targets follow only a bare level such as warn, and without one get nothing.
TEST(FileFilter, ProgramTargetsAlwaysGetDebug) {
  struct Decision {
    log::Level level;
    std::string_view target;
    bool written;
  };
  using log::Level;
  const std::string_view main = log::target::main;
  const std::string_view server = log::target::server;
  const std::string_view omnirig = log::target::omnirig;
  struct Row {
    std::optional<std::string> variable;
    std::vector<Decision> decisions;
  };
  const std::vector<Decision> as_unset = {
      {Level::Info, "hyper", true},       {Level::Debug, "hyper", false},   {Level::Debug, main, true},
      {Level::Debug, server, true},       {Level::Debug, omnirig, true},    {Level::Trace, main, false},
      {Level::Error, kPanicTarget, true}, {Level::Warn, "tunelinkx", true},
  };
  const Row rows[] = {
      {std::nullopt, as_unset},
      {"", as_unset},
      {",,", as_unset},
      {"warn",
       {{Level::Info, "hyper", false},
        {Level::Warn, "hyper", true},
        {Level::Debug, server, true},
        {Level::Trace, server, false}}},
      // The program's directive takes the place of the variable's.
      {"tunelink=error",
       {{Level::Debug, main, true},
        {Level::Debug, server, true},
        {Level::Error, "hyper", false},
        {Level::Error, kPanicTarget, false}}},
      {"tunelink=trace", {{Level::Trace, main, false}, {Level::Debug, main, true}}},
      {"tunelink::server=warn",
       {{Level::Debug, server, false},
        {Level::Warn, server, true},
        {Level::Debug, main, true},
        {Level::Debug, omnirig, true},
        {Level::Error, "hyper", false}}},
      {"off",
       {{Level::Error, "hyper", false}, {Level::Debug, omnirig, true}, {Level::Error, kPanicTarget, false}}},
      {"tunelink::omnirig=trace,hyper=error",
       {{Level::Trace, omnirig, true}, {Level::Warn, "hyper", false}, {Level::Error, "other", false}}},
      // A span directive counts as given (no default) but never matches.
      {"[conn]=trace",
       {{Level::Info, "hyper", false}, {Level::Debug, main, true}, {Level::Trace, main, false}}},
  };
  for (const auto& row : rows) {
    const log::Filter filter = file_filter(row.variable);
    for (const auto& d : row.decisions) {
      EXPECT_EQ(filter.enabled(d.level, d.target), d.written)
          << row.variable.value_or("(unset)") << " / " << static_cast<int>(d.level) << " " << d.target;
    }
  }
  // Level names ignore case, and "3" reads the same as "info".
  EXPECT_EQ(file_filter("INFO").directives(), file_filter("info").directives());
  EXPECT_EQ(file_filter("3").directives(), file_filter("info").directives());
}

// The blank after the comma makes the second directive invalid; the chain names the variable,
// quotes the directive with its blank, and gives the reason.
TEST(FileFilter, RefusesADirectiveWithABlank) {
  EXPECT_EQ(chain_of([] { file_filter("info, tunelink=debug"); }),
            (std::vector<std::string>{"Could not read the log filter in TUNELINK_LOG",
                                      "Invalid directive \" tunelink=debug\"",
                                      "a blank is not allowed outside square brackets"}));
}

// Runs `action` with standard output sent to a file; returns what it wrote.
std::string capture_stdout(const std::function<void()>& action) {
  TempDir tmp;
  const fs::path path = tmp.path() / "stdout";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The original descriptor 1 is kept so it can be put back after the action; the file is then
  // read whole.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  action();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return read_file(path);
}

// Opens the file for appending, creating it if needed, and wraps the descriptor with its path in a
// LogFile, so tests choose the location instead of the XDG folders.
LogFile temp_log_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  return LogFile(fd, path);
}

// Drops the "time " prefix, keeping the colour codes around it out too.
std::vector<std::string> without_time(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The first Z ends the UTC time, and everything after the next blank is kept: "<time>Z  INFO
    // x" becomes " INFO x", keeping the blank that pads levels to five characters. A coloured line
    // loses the reset code after the Z as well. A line without Z is kept whole, since npos + 1
    // wraps to 0.
    const auto z = line.find("Z");
    lines.push_back(line.substr(line.find(' ', z) + 1));
  }
  return lines;
}

// With TUNELINK_LOG and NO_COLOR unset, standard output shows only info and above, without colour
// codes, while the file has colour codes and also the program's debug line; the debug line for
// hyper goes to neither.
TEST(InitLogging, StandardOutputFirstThenTheFileThroughItsFilter) {
  TempDir tmp;
  const auto previous = log::installed();
  const fs::path log_path = tmp.path() / "debug.log";
  ScopedEnv env{{"TUNELINK_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}};
  const std::string out = capture_stdout([&] {
    init_logging(temp_log_file(log_path));
    TL_DEBUG(log::target::server, "Setting rig to {}", 2);
    TL_INFO(log::target::main, "Opening browser at: {}", "http://127.0.0.1:3000");
    TL_DEBUG("hyper", "not for anyone");
    TL_WARN("hyper", "for both");
  });
  log::install(previous);

  EXPECT_EQ(without_time(out),
            (std::vector<std::string>{" INFO tunelink: Opening browser at: http://127.0.0.1:3000",
                                      " WARN hyper: for both"}));
  EXPECT_EQ(without_time(read_file(log_path)),
            (std::vector<std::string>{
                "\x1b[34mDEBUG\x1b[0m \x1b[2mtunelink::server\x1b[0m\x1b[2m:\x1b[0m Setting rig to 2",
                "\x1b[32m INFO\x1b[0m \x1b[2mtunelink\x1b[0m\x1b[2m:\x1b[0m Opening browser at: "
                "http://127.0.0.1:3000",
                "\x1b[33m WARN\x1b[0m \x1b[2mhyper\x1b[0m\x1b[2m:\x1b[0m for both"}));
  // The time column: 27 characters between the colour codes, in UTC.
  const std::string first_line = read_file(log_path).substr(0, 4 + 27 + 4);
  EXPECT_TRUE(first_line.starts_with("\x1b[2m20")) << first_line;
  EXPECT_TRUE(first_line.ends_with("Z\x1b[0m")) << first_line;
}

// Standard output and the log file share one appending file here, so the
// lines stand in the order the outputs were handed each event. The
// variable shuts the file's other targets off; standard output does not
// care.
TEST(InitLogging, EachEventGoesToStandardOutputBeforeTheFile) {
  TempDir tmp;
  const auto previous = log::installed();
  const fs::path path = tmp.path() / "both";
  // With TUNELINK_LOG=off the file keeps only the program's targets, while standard output still
  // takes hyper's info line; the debug line for hyper reaches neither.
  ScopedEnv env{{"TUNELINK_LOG", "off"}, {"NO_COLOR", std::nullopt}};
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  init_logging(temp_log_file(path));
  TL_INFO(log::target::main, "first");
  TL_INFO("hyper", "second");
  TL_DEBUG("hyper", "nowhere");
  // The previous outputs go back before descriptor 1 is restored, so nothing logged later lands in
  // this file.
  log::install(previous);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  // Standard output's plain line comes before the file's coloured copy of the same event.
  EXPECT_EQ(without_time(read_file(path)),
            (std::vector<std::string>{" INFO tunelink: first",
                                      "\x1b[32m INFO\x1b[0m \x1b[2mtunelink\x1b[0m\x1b[2m:\x1b[0m first",
                                      " INFO hyper: second"}));
}

// A non-empty NO_COLOR turns the file's colour off; an empty or non-UTF-8 value counts as unset. A
// non-UTF-8 TUNELINK_LOG is also treated as unset without an error, so other targets' debug lines
// appear only with a readable "debug". The info line is written in every row.
TEST(InitLogging, NoColorAndInvalidValues) {
  struct Row {
    std::optional<std::string> no_color;
    std::optional<std::string> log_filter;
    bool coloured;
    bool debug_of_others;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, true, false},
      {"1", std::nullopt, false, false},
      {"", std::nullopt, true, false},
      {"\xff", std::nullopt, true, false},  // not UTF-8: as unset
      {"1", "debug", false, true},
      {"1", "debug\xff", false, false},  // not UTF-8: as unset, no error
  };
  for (const auto& row : rows) {
    TempDir tmp;
    const auto previous = log::installed();
    const fs::path log_path = tmp.path() / "debug.log";
    ScopedEnv env{{"TUNELINK_LOG", row.log_filter}, {"NO_COLOR", row.no_color}};
    // Standard output is sent to a file so these lines stay out of the test run's own output.
    capture_stdout([&] {
      init_logging(temp_log_file(log_path));
      TL_DEBUG("other", "debug");
      TL_INFO("other", "info");
    });
    log::install(previous);
    const std::string text = read_file(log_path);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, row.coloured) << row.no_color.value_or("(unset)");
    EXPECT_EQ(text.find("debug") != std::string::npos, row.debug_of_others)
        << row.log_filter.value_or("(unset)");
    EXPECT_NE(text.find("info"), std::string::npos);
  }
}

// A filter that fails to parse makes init_logging throw before installing anything: the capture
// installed before still receives events and the log file stays empty.
TEST(InitLogging, ParseFailureInstallsNothing) {
  TempDir tmp;
  const fs::path log_path = tmp.path() / "debug.log";
  testing::LogCapture capture;
  ScopedEnv env{{"TUNELINK_LOG", "info, tunelink=debug"}};
  EXPECT_EQ(chain_of([&] { init_logging(temp_log_file(log_path)); }).at(0),
            "Could not read the log filter in TUNELINK_LOG");
  TL_INFO(log::target::main, "still captured");
  EXPECT_TRUE(capture.contains("still captured"));
  EXPECT_EQ(read_file(log_path), "");
}

// The panic is thrown as a Panic and caught in the worker thread, yet the hook still logs exactly
// one event. Its fields come in a fixed order, and the location begins with this file and the
// panic's own line, which the line above records as __LINE__ + 1. With TUNELINK_BACKTRACE unset
// the backtrace reads "disabled backtrace" and a note tells how to enable it; in the formatted
// line, payload, location and note are quoted, the backtrace is not.
TEST(PanicHook, ReportsOneErrorEventAndEndsOnlyTheThread) {
  install_panic_hook();
  testing::LogCapture capture;
  ScopedEnv env{{"TUNELINK_BACKTRACE", std::nullopt}};
  bool caught = false;
  int line = 0;
  std::thread worker([&] {
    try {
      line = __LINE__ + 1;
      panic("slot 7 out of range");
    } catch (const Panic& p) {
      caught = p.message() == "slot 7 out of range";
    }
  });
  worker.join();
  EXPECT_TRUE(caught);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  const auto& e = events[0];
  EXPECT_EQ(e.level, log::Level::Error);
  EXPECT_EQ(e.target, kPanicTarget);
  EXPECT_EQ(e.message, "A panic occurred");
  std::vector<std::string> names;
  for (const auto& f : e.fields) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"panic.payload", "panic.location", "panic.backtrace", "panic.note"}));
  EXPECT_EQ(e.field("panic.payload"), "slot 7 out of range");
  const std::string location = e.field("panic.location").value_or("");
  EXPECT_TRUE(location.starts_with(__FILE__ + std::string(":") + std::to_string(line) + ":")) << location;
  EXPECT_EQ(e.field("panic.backtrace"), "disabled backtrace");
  EXPECT_TRUE(e.line.find(" panic.backtrace=disabled backtrace panic.note=\"run with `TUNELINK_BACKTRACE=1` "
                          "environment variable to display a backtrace\"") != std::string::npos)
      << e.line;
  EXPECT_TRUE(e.line.find(" panic.payload=\"slot 7 out of range\" panic.location=\"") != std::string::npos);
}

// A panic without a text message has no payload field; the hook writes
// nothing to standard error (the default hook it replaced would).
TEST(PanicHook, NoPayloadFieldWithoutAMessageAndNothingOnStandardError) {
  install_panic_hook();
  // set_panic_hook returns the previous hook; swapping in a no-op and putting the old one straight
  // back yields the installed hook as a callable to invoke directly.
  const PanicHook hook = set_panic_hook([](const PanicInfo&) noexcept {});
  set_panic_hook(hook);
  testing::LogCapture capture;
  ScopedEnv env{{"TUNELINK_BACKTRACE", std::nullopt}};

  TempDir tmp;
  const fs::path err_path = tmp.path() / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // Called with no message, the hook logs no payload field; the panic after it does carry one.
  hook(PanicInfo{std::nullopt, "src/x.cpp:12:5"});
  EXPECT_THROW(panic("with text"), Panic);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Both panics went through the hook and neither wrote to standard error.
  EXPECT_EQ(read_file(err_path), "");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(events[0].line.ends_with(
      "ERROR panic: A panic occurred panic.location=\"src/x.cpp:12:5\" panic.backtrace=disabled backtrace "
      "panic.note=\"run with `TUNELINK_BACKTRACE=1` environment variable to display a backtrace\""))
      << events[0].line;
  EXPECT_EQ(events[1].field("panic.payload"), "with text");
}

// Both "1" and "full" turn capture on: the note field is absent, and the backtrace spans several
// lines of numbered frames, one of them inside tunelink::panic. install_panic_hook is called again
// on each pass.
TEST(PanicHook, CapturesTheCallStackWhenAskedTo) {
  for (const char* value : {"1", "full"}) {
    install_panic_hook();
    testing::LogCapture capture;
    ScopedEnv env{{"TUNELINK_BACKTRACE", value}};
    EXPECT_THROW(panic("with stack"), Panic);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_FALSE(events[0].field("panic.note"));
    const std::string stack = events[0].field("panic.backtrace").value_or("");
    EXPECT_NE(stack.find(" 1# "), std::string::npos) << stack;
    EXPECT_NE(stack.find("\n"), std::string::npos) << stack;
    EXPECT_NE(stack.find("tunelink::panic"), std::string::npos) << stack;
  }
}

// The threadsafe style runs the death statement in a fresh run of the test binary. An exception
// escaping a thread ends the process, and the expected standard error text shows the hook reported
// it first, with the exception's what() as payload and "unknown" as location.
TEST(PanicHookDeathTest, EscapedExceptionsAreReportedThroughTheHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_panic_hook();
        log::install(
            {std::make_shared<log::LineOutput>(log::Filter::at_most(log::Level::Trace), log::Colour::Off,
                                               std::make_shared<log::FdSink>(STDERR_FILENO))});
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "ERROR panic: A panic occurred panic.payload=\"escaped\" panic.location=\"unknown\" "
      "panic.backtrace=disabled backtrace");
}

// The write goes to a pipe whose read end is closed; reaching SUCCEED shows the write returned
// instead of SIGPIPE ending the process.
TEST(PanicHook, WritesToAClosedPipeDoNotEndTheProcess) {
  install_panic_hook();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  log::FdSink sink(fds[1], true);
  sink.write("lost line\n");  // EPIPE instead of SIGPIPE
  SUCCEED();
}

}  // namespace
}  // namespace tunelink
