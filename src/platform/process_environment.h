// What the program sets in its own environment for the libraries it loads,
// before its first thread, and takes out again for the programs it starts.
//
//   prepare_process_environment();             // first thing in main
//   g_app_launch_context_unsetenv(context, name) for each of added_environment()
//
// Without a session bus (no DBUS_SESSION_BUS_ADDRESS and no
// $XDG_RUNTIME_DIR/bus socket) the bus address becomes "disabled:": GLib
// and libdbus would otherwise autolaunch a bus (dbus-launch and a
// dbus-daemon, and through GTK's accessibility bridge at-spi-bus-launcher,
// a second daemon and at-spi2-registryd) that nobody ends when we do. With a
// bus nothing is changed.
#pragma once

#include <string>
#include <vector>

namespace tunelink {

// Call before the process starts its first thread: setenv races every getenv.
void prepare_process_environment();

// The variables prepare_process_environment() added (names only): a program
// we start gets the environment we were started with, so these are taken out.
const std::vector<std::string>& added_environment();

// True when the session bus address says there is none ("disabled:").
bool session_bus_disabled();

}  // namespace tunelink
