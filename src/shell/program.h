// The program's start-up and end on the first thread, the server thread's
// body, and the rig the process uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/event_channel.h"
#include "core/rig.h"

namespace tunelink {

// Runs the program for the argument list (program path first) against the
// remote spot service `server_host`: logging, options, the one-copy check,
// then either the second-start request or the server thread, the tray and
// the GUI event loop until Quit. Once the loop has ended it gives the server
// thread up to two seconds to finish the graceful shutdown that Quit began
// (the "/exit" reply, the pages' CloseMessage), then ends whether or not it
// has. Returns the exit code for a normal end, for help and for an unusable
// command line (0 or 1). Throws Error, with its causes, for every other
// failure; that ends the process with exit code 1.
int program_main(int argc, const char* const* argv, std::string_view server_host);

// Raises the soft limit of open descriptors to the hard limit, as servers
// do; leaves it as it is when that is refused.
void raise_open_file_limit();

// A new unconnected rig: the dummy radio, or the OmniRig back end.
SharedRig create_rig(bool dummy);

// The server thread's body: builds the runtime (one worker per processor,
// or TUNELINK_WORKER_THREADS), runs server_main to its end, shuts the runtime
// down and logs the error that ended server_main, if any.
void server_thread_main(std::string server_host, std::uint16_t port, bool secure, EventSender event_sender,
                        SharedRig shared_rig, bool local_ui);

// The number of runtime workers: TUNELINK_WORKER_THREADS when set and not
// empty (a whole number from 1), else one per processor. Throws Error for a value that is
// not a whole number from 1.
unsigned worker_thread_count();

}  // namespace tunelink
