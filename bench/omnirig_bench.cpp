// One get_state poll (six automation calls) through the stand-in OmniRig
// server, against six bare request/reply round trips of the same frames on
// the same kind of socket to another process. Target: at most twice the
// bare cost.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "omnirig/omnirig.h"
#include "platform/automation/wire.h"

namespace fs = std::filesystem;
namespace wire = tunelink::automation::wire;

namespace {

constexpr int kRounds = 2000;
constexpr int kRepeats = 7;

// An echo peer in a process of its own: each frame straight back.
pid_t start_echo(const std::string& path) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0) {
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int fd = ::accept(listener, nullptr, nullptr);
    std::vector<std::uint8_t> frame;
    while (wire::receive_frame(fd, frame) && wire::send_frame(fd, frame)) {
    }
    ::_exit(0);
  }
  ::close(listener);
  return pid;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "tl-omnirig-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path folder = pattern;
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

  int server_out = -1;
  pid_t server =
      bench::start_child({TUNELINK_RIGSERVER_PATH, "--socket", (folder / "rig.sock").string()}, &server_out);
  if (server < 0 || !bench::wait_line(server_out)) {
    std::fprintf(stderr, "rigserver did not start\n");
    return 1;
  }
  pid_t echo = start_echo((folder / "echo.sock").string());
  int echo_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (folder / "echo.sock").c_str());
  if (echo < 0 || ::connect(echo_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;

  tunelink::OmniRigConnection rig;
  rig.init_rig();
  if (!rig.is_initialized()) {
    std::fprintf(stderr, "the connection to rigserver failed\n");
    return 1;
  }
  // Frames the size of a property lookup.
  wire::Writer request;
  request.u8(2);
  for (int i = 0; i < 3; ++i) request.u32(1);
  request.text(u"StatusStr");
  std::vector<std::uint8_t> reply;

  // Interleaved, so that both see the same load on the machine.
  std::vector<double> polls, bares;
  for (int r = 0; r < kRepeats; ++r) {
    polls.push_back(bench::us_per_round(kRounds, [&] { rig.get_state(); }));
    bares.push_back(bench::us_per_round(kRounds, [&] {
      for (int i = 0; i < 6; ++i) {
        if (!wire::send_frame(echo_fd, request.bytes()) || !wire::receive_frame(echo_fd, reply)) std::abort();
      }
    }));
  }
  double poll_us = bench::median(polls);
  double bare_us = bench::median(bares);

  double ratio = poll_us / bare_us;
  std::printf("get_state through rigserver:  %8.2f us\n", poll_us);
  std::printf("six bare round trips:         %8.2f us\n", bare_us);
  std::printf("ratio: %.2f (target: at most 2.00) %s\n", ratio,
              ratio <= 2.0 ? "within target" : "OVER TARGET");

  ::close(echo_fd);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ::waitpid(echo, nullptr, 0);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
