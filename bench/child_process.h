// Helpers shared by the rig-server benchmarks: a peer process started for
// the run, and timing of repeated rounds.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

// Starts `args` (looked up on PATH unless a path is given), ended with the
// benchmark. With `stdout_fd`, the child's standard output is a pipe whose
// reading end lands there.
inline pid_t start_child(const std::vector<std::string>& args, int* stdout_fd) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (stdout_fd != nullptr) ::dup2(out[1], 1);
    ::close(out[0]);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (stdout_fd != nullptr) {
    *stdout_fd = out[0];
  } else {
    ::close(out[0]);
  }
  return pid;
}

// Reads up to the end of the next line; false at the end of the stream.
inline bool wait_line(int fd) {
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
  }
  return false;
}

// Microseconds per call of `round`, over `rounds` calls.
template <typename F>
double us_per_round(int rounds, F&& round) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) round();
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

inline double median(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

}  // namespace bench
