// The running copy's tray icon with its "Open" and "Quit" menu, the GUI
// event loop that runs until Quit, and the exit watcher that forwards a
// Quit from the event channel to that loop.
#pragma once

#include <string>
#include <string_view>

#include "core/event_channel.h"
#include "platform/gui_loop.h"

namespace tunelink {

// "Quill Beacon", or "Quill Beacon - " followed by the flags text.
std::string tooltip_text(std::string_view flags_text);

// What the installed menu handler owns for the rest of the process.
struct TrayMenuState {
  GuiLoopProxy event_loop_proxy;
  std::string open_id;
  std::string quit_id;
  EventSender event_sender;
};

// "Open" sends OpenBrowser on the channel; "Quit" sends Quit on the channel
// and then to the GUI event loop; any other item changes nothing.
void tray_menu_event(const TrayMenuState& state, std::string_view item_id);

// The GUI event loop's handler: a Quit user event ends the loop; every
// other event is ignored.
void gui_event_dispatch(const GuiEvent& event, GuiLoopControl& control);

// Waits on `receiver`; on Quit sends Quit through `proxy` (a loop that is
// gone already is no failure) and ends. Ends silently when the receiver
// lags or the channel closes.
void exit_watcher_thread(const GuiLoopProxy& proxy, EventReceiver receiver);

// Builds the tray, creates the GUI event loop, installs the menu handler
// with `event_sender`, starts the exit watcher with `watcher_receiver` and
// runs the loop until Quit; then destroys the loop, its proxy and the tray
// in that order. Throws Error (after logging it at ERROR) when the tray
// cannot be made, and Error when the loop or the watcher cannot be started.
void run_tray(std::string_view flags_text, EventSender event_sender, EventReceiver watcher_receiver);

}  // namespace tunelink
