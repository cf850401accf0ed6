/*
 * Runs rigserver as a child process joined by two pipes, with commands going to its standard input
 * and one-line replies read back from its standard output. The constructor forks and execs, then
 * blocks until the first line arrives, and `ready()` reports whether that line began with "ready
 * ". `command`, `stats` and `count` build on one another, each sending a single "stats" or other
 * line and reading a single reply. The destructor sends SIGTERM, reaps the child and fails the
 * test on an unclean exit. `RigServerTest::SetUp` must run before `start_server`, because it
 * creates the socket path and sets XDG_DATA_HOME, and `TearDown` stops the server before restoring
 * that variable and deleting the folder.
 */
#include "omnirig/rig_server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tunelink::testing {

namespace fs = std::filesystem;

RigServerProcess::RigServerProcess(const fs::path& socket_path, const std::vector<std::string>& args) {
  // argv is built before the fork so the child only has to call exec; its pointers refer to the
  // strings in `all`, which live until then.
  std::vector<std::string> all = {RigServerTest::rigserver_path().string(), "--socket", socket_path.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // If a pipe fails, pid_ stays -1 and ready_ stays false, so the destructor does nothing and
  // start_server's check reports the failure.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server goes when the test does, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between the fork and prctl, the death signal would never come, so the
    // child leaves at once.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copies of the child's ends are closed first, so reading gets end-of-file once the
  // child is gone.
  to_server_ = ::fdopen(in[1], "w");
  from_server_ = ::fdopen(out[0], "r");
  char* line = nullptr;
  std::size_t size = 0;
  // Blocks for the first line; end-of-file or any other first line leaves ready_ false.
  if (::getline(&line, &size, from_server_) > 0) ready_ = std::strncmp(line, "ready ", 6) == 0;
  std::free(line);
}

RigServerProcess::~RigServerProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    int status = wait_for_exit();
    // A clean end, or the scripted exit in the middle of a call; anything
    // else (a crash, a sanitizer report) fails the test.
    bool clean = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
    if (!clean) ADD_FAILURE() << "rigserver ended with wait status " << status;
  }
  if (to_server_ != nullptr) std::fclose(to_server_);
  if (from_server_ != nullptr) std::fclose(from_server_);
}

std::string RigServerProcess::command(const std::string& text) {
  if (to_server_ == nullptr || std::fprintf(to_server_, "%s\n", text.c_str()) < 0 ||
      std::fflush(to_server_) != 0) {
    return "";
  }
  char* line = nullptr;
  std::size_t size = 0;
  std::string reply;
  ssize_t n = ::getline(&line, &size, from_server_);
  // Drops the trailing newline; a final line without one is kept whole, and end-of-file gives "".
  if (n > 0) reply.assign(line, static_cast<std::size_t>(n - (line[n - 1] == '\n' ? 1 : 0)));
  std::free(line);
  return reply;
}

std::map<std::string, std::string> RigServerProcess::stats() {
  std::map<std::string, std::string> values;
  std::istringstream words(command("stats"));
  std::string word;
  while (words >> word) {
    auto eq = word.find('=');
    // Words without '=' are skipped, so "stats connections=2 calls=5" yields {connections: 2,
    // calls: 5}.
    if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return values;
}

unsigned RigServerProcess::count(const std::string& name) {
  auto values = stats();
  auto it = values.find(name);
  // A missing name gives 0; a value that is not a number makes stoul throw.
  return it == values.end() ? 0 : static_cast<unsigned>(std::stoul(it->second));
}

int RigServerProcess::wait_for_exit() {
  int status = 0;
  if (pid_ > 0 && !reaped_) {
    // Retries a wait interrupted by a signal; reaped_ limits the wait to once, and a later call
    // returns 0.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status;
}

fs::path RigServerTest::rigserver_path() {
  const char* build = std::getenv("TUNELINK_BUILD_DIR");
  return fs::path(build != nullptr ? build : ".") / "rigserver";
}

void RigServerTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "tl-omnirig-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the pattern in place, which is why folder_ is read from it
  // afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  socket_path_ = folder_ / "rig.sock";
  // The earlier value is kept so that TearDown can restore it rather than unset it.
  if (const char* old = std::getenv("XDG_DATA_HOME")) {
    had_data_home_ = true;
    saved_data_home_ = old;
  }
  ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
}

void RigServerTest::TearDown() {
  // The server is ended first, so it is gone before its folder and environment are undone.
  server_.reset();
  if (had_data_home_) {
    ::setenv("XDG_DATA_HOME", saved_data_home_.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  std::error_code ec;
  // Uses the error_code form so that a failed removal does not throw out of TearDown.
  fs::remove_all(folder_, ec);
}

RigServerProcess& RigServerTest::start_server(std::vector<std::string> args) {
  // The old server is ended before the new one starts on the same socket path.
  server_.reset();
  server_ = std::make_unique<RigServerProcess>(socket_path_, args);
  EXPECT_TRUE(server_->ready()) << "rigserver did not start";
  return *server_;
}

}  // namespace tunelink::testing
