// One running copy per set of switches: the mutex name, what a start does
// when it finds (or does not find) a running copy, and the request it sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tunelink {

// "QuillBeacon-" followed by the flags text.
std::string instance_mutex_name(std::string_view flags_text);

enum class StartDecision {
  Run,                // this start is the running copy
  NoRunningInstance,  // "--close" with nothing to close
  SendExit,           // ask the running copy to quit
  SendOpen,           // ask the running copy to open the page again
};

StartDecision start_decision(bool mutex_existed, bool close);

// The running copy's control address: "http://127.0.0.1:<port>/exit" with
// `close`, else ".../open".
std::string instance_url(std::uint16_t port, bool close);

// POSTs an empty body to instance_url and waits, at most 30 seconds for the
// whole request, for the reply's status line and headers; the reply itself
// is dropped unread, so any status counts as done. Throws Error (caused by
// the HTTP client's reason) when no reply comes.
void notify_running_instance(std::uint16_t port, bool close);

}  // namespace tunelink
