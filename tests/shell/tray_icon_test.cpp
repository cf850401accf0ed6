// The GUI event loop with its proxy, the menu handler and the exit watcher,
// driven without a display.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/event_channel.h"
#include "platform/gui_loop.h"
#include "shell/tray_icon.h"

namespace tunelink {
namespace {

std::vector<AppEvent> drain(EventReceiver& receiver) {
  std::vector<AppEvent> events;
  while (auto result = receiver.try_recv()) {
    if (result->kind != RecvResult::Kind::Event) break;
    events.push_back(result->event);
  }
  return events;
}

TEST(GuiLoop, ProxiesFromManyThreadsDeliverEveryEventInOrderAndQuitEndsTheLoop) {
  GuiLoop loop = GuiLoop::create();
  EXPECT_THROW(GuiLoop::create(), Error);  // one per process at a time

  constexpr int kThreads = 4;
  constexpr int kOpens = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([proxy = loop.proxy()] {
      for (int i = 0; i < kOpens; ++i) EXPECT_TRUE(proxy.send(AppEvent::OpenBrowser));
    });
  }
  std::thread quitter;
  std::vector<GuiEvent::Kind> kinds;
  int opens = 0;
  int quits = 0;
  loop.run([&](const GuiEvent& event, GuiLoopControl& control) {
    kinds.push_back(event.kind);
    if (event.kind == GuiEvent::Kind::Started) {
      // Quit only once every OpenBrowser is queued, then a second one.
      quitter = std::thread([&senders, proxy = loop.proxy()] {
        for (auto& sender : senders) sender.join();
        proxy.send(AppEvent::Quit);
        proxy.send(AppEvent::Quit);
      });
    }
    if (event.kind != GuiEvent::Kind::User) return;
    if (event.user == AppEvent::OpenBrowser) {
      EXPECT_EQ(quits, 0) << "OpenBrowser after Quit";
      ++opens;
    } else {
      ++quits;
    }
    gui_event_dispatch(event, control);
  });
  quitter.join();
  EXPECT_EQ(opens, kThreads * kOpens);
  EXPECT_EQ(quits, 1);  // the loop ended at the first one
  EXPECT_EQ(kinds.front(), GuiEvent::Kind::Started);

  GuiLoopProxy kept = loop.proxy();
  EXPECT_TRUE(kept.send(AppEvent::Quit));  // queued: the loop still exists
  { GuiLoop gone = std::move(loop); }
  EXPECT_EQ(kinds.back(), GuiEvent::Kind::Exiting);
  EXPECT_FALSE(kept.send(AppEvent::Quit));
}

TEST(GuiLoop, EventsSentBeforeRunAreHandled) {
  GuiLoop loop = GuiLoop::create();
  loop.proxy().send(AppEvent::OpenBrowser);
  loop.proxy().send(AppEvent::Quit);
  std::vector<AppEvent> seen;
  loop.run([&](const GuiEvent& event, GuiLoopControl& control) {
    if (event.kind == GuiEvent::Kind::User) seen.push_back(event.user);
    gui_event_dispatch(event, control);
  });
  EXPECT_EQ(seen, (std::vector<AppEvent>{AppEvent::OpenBrowser, AppEvent::Quit}));
}

TEST(TrayMenuEvent, OpenQuitAndOtherItems) {
  GuiLoop loop = GuiLoop::create();
  auto [sender, first] = make_event_channel(16);
  EventReceiver receiver = std::move(first);
  TrayMenuState state{loop.proxy(), "1", "2", std::move(sender)};

  tray_menu_event(state, "3");
  tray_menu_event(state, "12");  // same start, other length
  EXPECT_TRUE(drain(receiver).empty());

  tray_menu_event(state, "1");
  EXPECT_EQ(drain(receiver), std::vector<AppEvent>{AppEvent::OpenBrowser});

  // Quit goes on the channel and, without waiting for the watcher, to the
  // loop, which ends on it.
  tray_menu_event(state, "2");
  EXPECT_EQ(drain(receiver), std::vector<AppEvent>{AppEvent::Quit});
  std::vector<AppEvent> seen;
  loop.run([&](const GuiEvent& event, GuiLoopControl& control) {
    if (event.kind == GuiEvent::Kind::User) seen.push_back(event.user);
    gui_event_dispatch(event, control);
  });
  EXPECT_EQ(seen, std::vector<AppEvent>{AppEvent::Quit});
}

TEST(ExitWatcher, ForwardsQuitIgnoresOpenAndEndsSilentlyWhenLagged) {
  {
    GuiLoop loop = GuiLoop::create();
    auto [sender, first] = make_event_channel(16);
    std::thread watcher(exit_watcher_thread, loop.proxy(), sender.subscribe());
    sender.send(AppEvent::OpenBrowser);
    sender.send(AppEvent::Quit);
    watcher.join();  // it ends after forwarding
    std::vector<AppEvent> seen;
    loop.run([&](const GuiEvent& event, GuiLoopControl& control) {
      if (event.kind == GuiEvent::Kind::User) seen.push_back(event.user);
      gui_event_dispatch(event, control);
    });
    EXPECT_EQ(seen, std::vector<AppEvent>{AppEvent::Quit});
  }
  {
    GuiLoop loop = GuiLoop::create();
    auto [sender, first] = make_event_channel(16);
    EventReceiver receiver = sender.subscribe();
    for (int i = 0; i < 17; ++i) sender.send(AppEvent::Quit);
    exit_watcher_thread(loop.proxy(), std::move(receiver));  // returns at once: lagged
    bool handled_user_event = false;
    GuiLoopProxy proxy = loop.proxy();
    loop.run([&](const GuiEvent& event, GuiLoopControl& control) {
      if (event.kind == GuiEvent::Kind::Started) {
        proxy.send(AppEvent::OpenBrowser);
        proxy.send(AppEvent::Quit);
        return;
      }
      // The first user event is ours: the watcher sent nothing.
      if (!handled_user_event) {
        EXPECT_EQ(event.user, AppEvent::OpenBrowser);
      }
      handled_user_event = true;
      gui_event_dispatch(event, control);
    });
  }
}

}  // namespace
}  // namespace tunelink
