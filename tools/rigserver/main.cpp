// rigserver: a stand-in for the OmniRig automation server, for trying
// tunelink without a radio and for its tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "platform/automation/registration.h"
#include "platform/automation/server.h"
#include "rigctld.h"
#include "simulation.h"

namespace fs = std::filesystem;
namespace am = tunelink::automation;
using tunelink::Error;
using tunelink::rigserver::Endpoint;
using tunelink::rigserver::RigctldRigs;
using tunelink::rigserver::RigState;
using tunelink::rigserver::Script;
using tunelink::rigserver::Simulation;

namespace {

// The ProgID under which the registration is written, looked up and removed.
constexpr const char* kProgId = "Omnirig.OmnirigX";
// The class this server registers; any fixed value of our own will do.
constexpr am::CLSID kClsid{0x7D3A2C1E, 0x5B8F, 0x4E6A, {0x9C, 0x0D, 0x2F, 0x1B, 0x3A, 0x4C, 0x5D, 0x6E}};

// Printed verbatim for -h or --help, which then exits 0 even if later arguments would be refused.
constexpr const char* kUsage = R"(Usage: rigserver [OPTIONS]

A stand-in for the OmniRig automation server ("Omnirig.OmnirigX"): it serves
an engine with "Rig1" and "Rig2", and two rigs with "Mode", "FreqA", "FreqB"
and "StatusStr", over a Unix socket. The rigs are simulated, or real radios
driven through Hamlib's rigctld.

Run it and start tunelink without --dummy:
  rigserver &            registers Omnirig.OmnirigX for this user and serves
  tunelink

A real radio (any model Hamlib knows, see rigctl -l):
  rigctld -m MODEL -r /dev/ttyUSB0 &
  rigserver --rigctld localhost:4532 &
  tunelink

Registration only (tunelink then starts the server when it connects, and the
server ends when tunelink lets go of it):
  rigserver --register [--socket PATH] [simulation options]
  rigserver --unregister

The registration is a file in $XDG_DATA_HOME/tunelink/automation/ (else
$HOME/.local/share/tunelink/automation/). The socket defaults to
$XDG_RUNTIME_DIR/tunelink/rigserver.sock (else tunelink-UID/rigserver.sock in
$TMPDIR, or in /tmp when TMPDIR is not set).

Options:
  --socket PATH         the socket to listen on
  --register            write the registration with a start command, and exit
  --unregister          remove the registration, and exit
  --no-register         serve without writing the registration
  --exit-when-idle      end when the last client has disconnected
  -h, --help            this text

Real radios (--register keeps these in the start command too):
  --rigctld HOST:PORT   serve "Rig1" from the rigctld at HOST:PORT (TCP; an
                        IPv6 address in brackets, e.g. [::1]:4532)
  --rigctld2 HOST:PORT  serve "Rig2" from a second rigctld; without it "Rig2"
                        reports "Port is not available"
                        "FreqA"/"FreqB" are VFO A/VFO B when rigctld runs with
                        --vfo; otherwise "FreqA" is rigctld's current VFO and
                        "FreqB" fails. "Mode" maps CW, CWR, USB, LSB, PKTUSB
                        and RTTYR (DIGI 0x08000000), PKTLSB and RTTY (DIGI
                        0x10000000), AM and FM. "StatusStr" is "On-line" while
                        rigctld answers, "Rig is not responding" when it does
                        not answer within 3 s or reports a time-out, and "Port
                        is not available" while it cannot be reached (tried
                        again after a second). The simulation options below do
                        not apply then.

Simulation options (--register keeps them in the start command):
  --status TEXT         "StatusStr" answers, one per read, in the order given;
                        the last one stays (repeat the option; default On-line)
  --mode VALUE          the rigs' "Mode" value at start (default 0x02000000)
  --freq HZ             the rigs' "FreqA" and "FreqB" at start (default 14074000)
  --fail NAME[=TEXT]    calls on property NAME fail with an exception (TEXT)
  --fail-code NAME=HR   calls on property NAME fail with result HR (e.g. 0x80020003)
  --wrong-kind NAME     property NAME answers with another VARIANT kind
  --exit-on NAME        the server ends, without answering, on a call on NAME

Once serving it prints "ready SOCKET" and reads commands on standard input,
one per line, answering each with one line:
  stats                 calls=N creates=N open=N released=LIST NAME=N ...
                        and each rig's mode, freqa and freqb
  status TEXT           every later "StatusStr" read answers TEXT
  mode VALUE            set both rigs' "Mode"
  quit                  end the server
)";

// Filled by parse_options and read by main and serve. Only the socket path is filled in after the
// argument loop.
struct Options {
  std::string socket_path;
  bool do_register = false;
  bool do_unregister = false;
  bool no_register = false;
  bool exit_when_idle = false;
  Script script;
  RigState rig;
  std::optional<Endpoint> rigctld;
  std::optional<Endpoint> rigctld2;
  std::vector<std::string> simulation_args;  // passed on in a registration's start command
};

// Accepts decimal, 0x hex or leading-zero octal, as stoll with base 0 does, and needs the whole
// text used, so "3x" is refused. Values from INT32_MIN to UINT32_MAX fit, and larger unsigned ones
// wrap: "0x80020003" (2147614723) becomes -2147352573.
std::int32_t parse_number(const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 0);
  } catch (const std::logic_error&) {
    // Not a number at all, or beyond even 64 bits.
    used = 0;
  }
  // used stays 0 when stoll threw, which is refused the same way as empty text.
  if (used == 0 || used != text.size() || value < INT32_MIN || value > UINT32_MAX)
    throw Error("Not a 32-bit number: " + text);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// XDG_RUNTIME_DIR is used only when it is absolute; otherwise a per-user folder under the
// temporary directory is used. An existing folder is accepted and then checked.
std::string default_socket_path() {
  fs::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && fs::path(runtime).is_absolute()) {
    folder = fs::path(runtime) / "tunelink";
  } else {
    folder = fs::temp_directory_path() / ("tunelink-" + std::to_string(::geteuid()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("Cannot create " + folder.string() + ": " + std::generic_category().message(errno));
  }
  // The folder keeps other users away from the socket: it must be ours and
  // closed to them, not a link someone else placed there.
  struct stat info {};
  // lstat does not follow links, so a symlink fails S_ISDIR. Any group or other permission bit
  // also fails: mode 0755 gives 0755 & 0077 = 0055.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 0077) != 0) {
    throw Error("Not a private folder of this user: " + folder.string());
  }
  return (folder / "rigserver.sock").string();
}

// Reads arguments left to right and throws Error on an unknown argument or a missing value. For
// single-valued options the later value wins, while --status appends.
Options parse_options(int argc, char** argv) {
  Options options;
  bool statuses_given = false;
  // Moves i past the value it returns, so the loop skips that value.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw Error(std::string("Missing value after ") + argv[i]);
    return argv[++i];
  };
  // Simulation options also go into a registration's start command.
  auto sim_value = [&](int& i) -> std::string {
    std::string name = argv[i];
    std::string text = value(i);
    options.simulation_args.push_back(name);
    options.simulation_args.push_back(text);
    return text;
  };
  // Splits at the first '=', so TEXT may contain more of them; returns whether an '=' was found.
  auto split = [](const std::string& text, std::string& name, std::string& rest) {
    auto eq = text.find('=');
    name = text.substr(0, eq);
    rest = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    return eq != std::string::npos;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): reading the arguments, before any thread starts
    } else if (arg == "--socket") {
      // Made absolute because the path goes into the registration and its start command, so a
      // start command run elsewhere finds the same socket.
      options.socket_path = fs::absolute(value(i)).string();
    } else if (arg == "--register") {
      options.do_register = true;
    } else if (arg == "--unregister") {
      options.do_unregister = true;
    } else if (arg == "--no-register") {
      options.no_register = true;
    } else if (arg == "--exit-when-idle") {
      options.exit_when_idle = true;
    } else if (arg == "--rigctld") {
      options.rigctld = tunelink::rigserver::parse_endpoint(sim_value(i));
    } else if (arg == "--rigctld2") {
      options.rigctld2 = tunelink::rigserver::parse_endpoint(sim_value(i));
    } else if (arg == "--status") {
      // The first --status discards whatever statuses Script starts with. Later ones append,
      // forming the sequence that reads go through.
      if (!statuses_given) options.script.statuses.clear();
      statuses_given = true;
      options.script.statuses.push_back(sim_value(i));
    } else if (arg == "--mode") {
      options.rig.mode = parse_number(sim_value(i));
    } else if (arg == "--freq") {
      // One value sets both FreqA and FreqB.
      options.rig.freq_a = options.rig.freq_b = parse_number(sim_value(i));
    } else if (arg == "--fail") {
      std::string name, text;
      // Without "=TEXT", the failure text is built from the name.
      if (!split(sim_value(i), name, text)) text = "Property " + name + " failed";
      options.script.failures[name] = text;
    } else if (arg == "--fail-code") {
      std::string name, code;
      // Unlike --fail, a code is required, and parse_number accepts hex such as 0x80020003.
      if (!split(sim_value(i), name, code)) throw Error("--fail-code wants NAME=HRESULT");
      options.script.failure_codes[name] = parse_number(code);
    } else if (arg == "--wrong-kind") {
      options.script.wrong_kinds.insert(sim_value(i));
    } else if (arg == "--exit-on") {
      options.script.exit_on.insert(sim_value(i));
    } else {
      throw Error("Unknown argument: " + arg + " (see --help)");
    }
  }
  // Only --rigctld switches serving away from the simulation, so Rig2 from rigctld needs it.
  if (options.rigctld2 && !options.rigctld) throw Error("--rigctld2 needs --rigctld");
  // Computed only without --socket, and this may create the folder even for --unregister.
  if (options.socket_path.empty()) options.socket_path = default_socket_path();
  return options;
}

// /proc/self/exe links to the running program's file on Linux.
std::string own_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Cannot find this program's own path");
  return path.string();
}

// With a start command (for --register), the entry lets a client launch this program later with
// the same socket and simulation arguments, ending when idle. While serving, an installed entry
// for the same socket that can already start us is kept; otherwise an entry with an empty start
// command is written.
void register_class(const Options& options, bool with_start_command) {
  am::Registration registration{kProgId, kClsid, options.socket_path, {}};
  if (with_start_command) {
    registration.start_command = {own_path(), "--no-register", "--exit-when-idle", "--socket",
                                  options.socket_path};
    registration.start_command.insert(registration.start_command.end(), options.simulation_args.begin(),
                                      options.simulation_args.end());
  } else if (auto existing = am::find_registration(kProgId);
             existing && existing->socket_path == options.socket_path && !existing->start_command.empty()) {
    // An installed registration for this socket already starts us on demand.
    return;
  }
  am::write_registration(registration);
}

// Tells whoever started us from a registration that we listen.
void report_ready_to_starter() {
  const char* fd_text = std::getenv("TUNELINK_AUTOMATION_READY_FD");
  if (fd_text == nullptr) return;
  // atoi gives 0 for non-numeric text, and the fd > 2 check then writes nothing, which leaves
  // standard input, output and error untouched.
  int fd = std::atoi(fd_text);
  ::unsetenv("TUNELINK_AUTOMATION_READY_FD");  // NOLINT(concurrency-mt-unsafe): before any thread starts
  if (fd > 2) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    ::close(fd);
  }
}

// The first word is the command and the text after the first space is its argument. quit works in
// every mode, while the others need a simulation. A bad mode value answers "error ..." instead of
// ending the server.
std::string command_reply(const std::string& line, Simulation* simulation, std::size_t open, bool& quit) {
  auto space = line.find(' ');
  std::string command = line.substr(0, space);
  std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (command == "quit") {
    quit = true;
    return "ok";
  }
  if (simulation == nullptr) return "error not a simulation: " + command;
  Simulation& sim = *simulation;
  if (command == "stats") return sim.stats(open);
  if (command == "status") {
    sim.set_status(argument);
    return "ok";
  }
  if (command == "mode") {
    try {
      sim.set_mode(parse_number(argument));
      return "ok";
    } catch (const std::exception& error) {
      return std::string("error ") + error.what();
    }
  }
  return "error unknown command: " + command;
}

// Waits in one poll loop while the accepting thread serves clients. A signal, the last client
// leaving with --exit-when-idle, a poll failure or quit ends the loop; the server is then stopped
// and the thread joined.
int serve(const Options& options) {
  // Signals arrive through a descriptor, so that one loop waits for them,
  // for commands and for the last client leaving.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Blocked before any thread starts, so the accepting thread inherits the mask and these signals
  // reach only signal_fd.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  int idle_fd = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || idle_fd < 0) throw Error("Cannot create the event descriptors");

  // Stays null when serving rigctld, which command_reply uses to refuse simulation commands.
  std::shared_ptr<Simulation> sim;
  am::LocalServer::Factory create;
  if (options.rigctld) {
    auto rigs = std::make_shared<RigctldRigs>(*options.rigctld, options.rigctld2);
    create = [rigs] { return rigs->create_engine(); };
  } else {
    sim = std::make_shared<Simulation>(options.script, options.rig);
    create = [sim] { return sim->create_engine(); };
  }
  am::LocalServer server(options.socket_path, kClsid, create);
  // The eventfd write wakes the poll below, which then ends the loop.
  server.on_disconnect([&](std::size_t still_open) {
    if (still_open == 0 && options.exit_when_idle) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(idle_fd, &one, sizeof one);
    }
  });
  if (options.exit_when_idle) server.retire_when_idle();
  server.listen();
  // Registering after listen means a client that finds the entry finds a listening socket.
  if (!options.no_register) register_class(options, false);
  // Connections wait in the listen queue until the accepting thread runs;
  // the environment is changed before any thread exists.
  report_ready_to_starter();
  // Captures server by reference; it outlives the thread, which is joined before serve returns.
  std::thread accepting([&] { server.run(); });

  // Printed after listening and registering, so a reader of "ready" can connect at once.
  std::printf("ready %s\n", options.socket_path.c_str());
  std::fflush(stdout);

  bool quit = false;
  bool stdin_open = true;
  std::string pending;
  while (!quit) {
    // poll ignores a negative descriptor, so once standard input ends only signals and idleness
    // are watched.
    pollfd fds[3] = {{signal_fd, POLLIN, 0}, {idle_fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Signals and idleness end the loop without either descriptor being read.
    if (fds[0].revents != 0 || fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      char buffer[4096];
      ssize_t n = ::read(0, buffer, sizeof buffer);
      // End of input or a read error stops only command reading.
      if (n <= 0) {
        // No more commands; serving goes on.
        stdin_open = false;
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      // Handles each complete line; a partial line waits in pending for its newline.
      for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        // Accepts CRLF line ends; blank lines get no reply.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // open_connections is read per line, so stats reports the count at that moment.
        std::string reply = command_reply(line, sim.get(), server.open_connections(), quit);
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
      }
    }
  }
  // stop ends server.run on the accepting thread, and join waits for that.
  server.stop();
  accepting.join();
  return 0;
}

}  // namespace

// --unregister wins over --register, and both exit without serving. Any exception, from parsing
// on, prints "rigserver: " with the message and exits 1.
int main(int argc, char** argv) {
  try {
    Options options = parse_options(argc, argv);
    if (options.do_unregister) {
      bool removed = am::remove_registration(kProgId);
      std::printf("%s\n", removed ? "Registration removed" : "Nothing was registered");
      return 0;
    }
    if (options.do_register) {
      register_class(options, true);
      std::printf("Registered %s: socket %s\n", kProgId, options.socket_path.c_str());
      return 0;
    }
    return serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "rigserver: %s\n", error.what());
    return 1;
  }
}
