// One get_state poll through rigserver's rigctld back end (six automation
// calls to rigserver, which sends get_freq and get_mode to rigctld -m 1),
// against those two rigctld commands sent bare over TCP by this process.
// Target: at most 1.5 times the bare cost.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "omnirig/omnirig.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 1000;
constexpr int kRepeats = 7;

// The TCP port `pid` listens on, from /proc: rigctld is given port 0.
int listening_port(pid_t pid) {
  // Looks for the port up to 200 times, 25 ms apart (about 5 s), since rigctld may not have bound
  // its socket yet when the process is first seen.
  for (int tries = 0; tries < 200; ++tries) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
      auto target = fs::read_symlink(entry.path(), ec).string();
      // A descriptor link reads like "socket:[12345]"; dropping the 8-character prefix and the
      // closing bracket leaves the inode, which the TCP table lists for each socket.
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table(fs::path("/proc") / std::to_string(pid) / "net" / "tcp");
    std::string line;
    // The first line of the table is its column header.
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State "0A" is a listening socket; the local address is hex, as in "0100007F:1F90", so the
      // hex digits after the colon, here 1F90, give port 8080.
      if (state == "0A" && inodes.count(inode) != 0)
        return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return -1;
}

// One extended-protocol command and its answer, up to the "RPRT" line.
void command(int fd, const char* text, std::string& pending) {
  // The text must end in a newline; the answer is complete only once the "RPRT " line has its
  // newline.
  if (::send(fd, text, std::strlen(text), 0) < 0) std::abort();
  for (;;) {
    if (auto end = pending.find("RPRT "); end != std::string::npos) {
      auto newline = pending.find('\n', end);
      if (newline != std::string::npos) {
        // Bytes after the RPRT line stay in `pending` for the next command, so a reply split over
        // reads is never lost.
        pending.erase(0, newline + 1);
        return;
      }
    }
    char chunk[512];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A closed connection or a failed read ends the run, as a timing would be meaningless.
    if (n <= 0) std::abort();
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "tl-rigctld-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path folder = pattern;
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

  // "-t 0" lets the kernel pick the port, which listening_port then finds.
  pid_t rigctld = bench::start_child({"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", "0"}, nullptr);
  int port = rigctld > 0 ? listening_port(rigctld) : -1;
  if (port < 0) {
    std::fprintf(stderr, "rigctld did not start (Debian package libhamlib-utils)\n");
    return 1;
  }
  std::string endpoint = "127.0.0.1:" + std::to_string(port);
  int server_out = -1;
  pid_t server = bench::start_child(
      {TUNELINK_RIGSERVER_PATH, "--socket", (folder / "rig.sock").string(), "--rigctld", endpoint},
      &server_out);
  // rigserver's first line of output is taken as its sign of readiness.
  if (server < 0 || !bench::wait_line(server_out)) {
    std::fprintf(stderr, "rigserver did not start\n");
    return 1;
  }

  tunelink::OmniRigConnection rig;
  rig.init_rig();
  // One poll must come back "connected" before timing, so the figures measure the whole path to
  // rigctld.
  if (!rig.is_initialized() || rig.get_state().status != "connected") {
    std::fprintf(stderr, "the connection through rigserver to rigctld failed\n");
    return 1;
  }

  int bare = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(bare, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(bare, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::string pending;

  // Interleaved, so that both see the same load on the machine.
  std::vector<double> polls, bares;
  for (int r = 0; r < kRepeats; ++r) {
    polls.push_back(bench::us_per_round(kRounds, [&] { rig.get_state(); }));
    bares.push_back(bench::us_per_round(kRounds, [&] {
      // Each round is the two commands a poll makes rigctld answer.
      command(bare, "+f\n", pending);
      command(bare, "+m\n", pending);
    }));
  }
  // The median of the 7 repeats keeps one disturbed repeat from setting the figure.
  double poll_us = bench::median(polls);
  double bare_us = bench::median(bares);
  // For example, 90 us per poll against 60 us bare gives 1.50, just within target.
  double ratio = poll_us / bare_us;
  std::printf("get_state through rigserver and rigctld:  %8.2f us\n", poll_us);
  std::printf("get_freq and get_mode sent bare:          %8.2f us\n", bare_us);
  std::printf("ratio: %.2f (target: at most 1.50) %s\n", ratio,
              ratio <= 1.5 ? "within target" : "OVER TARGET");

  ::close(bare);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ::kill(rigctld, SIGTERM);
  ::waitpid(rigctld, nullptr, 0);
  // Removal failures are ignored through `ec` rather than thrown.
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
