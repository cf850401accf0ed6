/*
 * Builds the tray icon with its Open and Quit items, runs the GUI event loop, and links both to
 * the program's event channel. run_tray makes the tray first, then the loop and its proxy,
 * installs a menu handler that owns a TrayMenuState, starts a detached exit watcher and runs the
 * loop. A Quit reaches the loop two ways: from the menu, which sends it on the channel and
 * straight to the loop, or from the channel, where the watcher forwards it through the proxy.
 * gui_event_dispatch ends the loop on either.
 */
#include "shell/tray_icon.h"

#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "platform/tray.h"

// The program's resources, compiled into the binary.
extern "C" void tl_resources_register_resource(void);

namespace tunelink {
namespace {

constexpr const char* kIconResource = "/org/quillbeacon/tunelink/icon-1.png";
// Used for both width and height, so the icon is loaded at 32 by 32 pixels.
constexpr int kIconSize = 32;

// A function-local static is initialised once per process, even with concurrent callers, so the
// resources are registered only on the first call.
void register_resources() {
  static const bool registered = [] {
    tl_resources_register_resource();
    return true;
  }();
  (void)registered;
}

}  // namespace

std::string tooltip_text(std::string_view flags_text) {
  if (flags_text.empty()) return "Quill Beacon";
  return "Quill Beacon - " + std::string(flags_text);
}

void tray_menu_event(const TrayMenuState& state, std::string_view item_id) {
  if (item_id == state.open_id) {
    state.event_sender.send(AppEvent::OpenBrowser);
  } else if (item_id == state.quit_id) {
    if (!state.event_sender.send(AppEvent::Quit)) {
      TL_ERROR(log::target::main, "Could not send Quit on the event channel: no receiver is left");
    }
    // The loop is told directly as well, so a menu Quit ends the loop even when no receiver is
    // left on the channel.
    if (!state.event_loop_proxy.send(AppEvent::Quit)) {
      TL_ERROR(log::target::main, "Could not send Quit to the GUI event loop: the loop is gone");
    }
  }
}

void gui_event_dispatch(const GuiEvent& event, GuiLoopControl& control) {
  if (event.kind == GuiEvent::Kind::User && event.user == AppEvent::Quit) control.exit();
}

void exit_watcher_thread(const GuiLoopProxy& proxy, EventReceiver receiver) {
  for (;;) {
    RecvResult result = receiver.recv();
    // Closed means every sender is gone, so no Quit can follow; the watcher ends without touching
    // the loop.
    if (result.kind == RecvResult::Kind::Closed) return;
    // A burst of OpenBrowser (a hundred "/open" at once) can outrun this
    // thread; losing those is harmless, a lost Quit is not.
    bool quit = result.kind == RecvResult::Kind::Lagged ? result.quit_lost : result.event == AppEvent::Quit;
    if (quit) {
      proxy.send(AppEvent::Quit);  // the loop may be gone already
      return;
    }
  }
}

void run_tray(std::string_view flags_text, EventSender event_sender, EventReceiver watcher_receiver) {
  // Declared in reverse order of release: the loop goes first, then its
  // proxy, the tray icon, the tooltip and the items.
  std::optional<tray::MenuItem> open_item;
  std::optional<tray::MenuItem> quit_item;
  std::string tooltip;
  std::optional<tray::TrayIcon> tray_icon;
  std::optional<GuiLoopProxy> proxy;
  std::optional<GuiLoop> loop;

  try {
    tray::open_display();
    register_resources();
    open_item.emplace("Open");
    quit_item.emplace("Quit");
    tray::Menu menu;
    menu.append(*open_item);
    menu.append(*quit_item);
    tooltip = tooltip_text(flags_text);
    auto icon = tray::Icon::from_resource(kIconResource, kIconSize, kIconSize);
    tray_icon.emplace(tray::TrayIcon::create({std::move(icon), tooltip, tooltip, std::move(menu)}));
  } catch (const std::exception& error) {
    std::vector<log::Field> fields{{"error", error_line(error)}};
    log::emit(log::Level::Error, log::target::main, "Could not create the tray icon", fields);
    rethrow_with_context("Could not create the tray icon");
  }

  // Failures here and in proxy() are not caught, so they leave without the tray-creation log line.
  loop.emplace(GuiLoop::create());
  proxy.emplace(loop->proxy());

  // The handler owns copies of the proxy and item ids and takes the sender by move, so they live
  // as long as the handler.
  tray::set_menu_event_handler(
      [state = TrayMenuState{*proxy, open_item->id(), quit_item->id(), std::move(event_sender)}](
          std::string_view item_id) { tray_menu_event(state, item_id); });

  try {
    // std::thread copies *proxy into its own storage, so the detached watcher does not rely on the
    // optional released when run_tray returns.
    std::thread(exit_watcher_thread, *proxy, std::move(watcher_receiver)).detach();
  } catch (const std::system_error&) {
    rethrow_with_context("Could not start the exit watcher");
  }

  // Blocks until gui_event_dispatch sees a Quit user event.
  loop->run(gui_event_dispatch);
}

}  // namespace tunelink
