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

// The watcher forwards Quit, even one lost in a burst it fell behind, and
// a burst of OpenBrowser alone does not end it.
TEST(ExitWatcher, ForwardsQuitIgnoresOpenAndKeepsUpWithBursts) {
  struct Case {
    const char* what;
    std::vector<AppEvent> events;
  };
  std::vector<AppEvent> lost_quit(17, AppEvent::OpenBrowser);
  lost_quit.front() = AppEvent::Quit;
  std::vector<AppEvent> burst_then_quit(40, AppEvent::OpenBrowser);
  burst_then_quit.push_back(AppEvent::Quit);
  const Case cases[] = {
      {"open, quit", {AppEvent::OpenBrowser, AppEvent::Quit}},
      {"a Quit lost in a lag", lost_quit},
      {"a lag of OpenBrowser only, then Quit", burst_then_quit},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    GuiLoop loop = GuiLoop::create();
    auto [sender, first] = make_event_channel(16);
    EventReceiver receiver = sender.subscribe();
    for (AppEvent event : row.events) sender.send(event);
    exit_watcher_thread(loop.proxy(), std::move(receiver));  // returns once it forwarded
    std::vector<AppEvent> seen;
    loop.run([&](const GuiEvent& event, GuiLoopControl& control) {
      if (event.kind == GuiEvent::Kind::User) seen.push_back(event.user);
      gui_event_dispatch(event, control);
    });
    EXPECT_EQ(seen, std::vector<AppEvent>{AppEvent::Quit});
  }
  {
    // A closed channel ends it without a word.
    GuiLoop loop = GuiLoop::create();
    auto [sender, first] = make_event_channel(16);
    EventReceiver receiver = sender.subscribe();
    { EventSender gone = std::move(sender); }
    exit_watcher_thread(loop.proxy(), std::move(receiver));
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
