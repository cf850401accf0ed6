#include "platform/gui_loop.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "core/errors.h"

namespace tunelink {
namespace detail {

struct GuiLoopState {
  std::mutex mutex;
  std::deque<AppEvent> queue;  // guarded by mutex
  bool alive = true;           // guarded by mutex
  GSource* wake = nullptr;     // the pending wake-up, guarded by mutex

  // Used on the loop's own thread only.
  GMainLoop* loop = nullptr;
  GuiEventHandler handler;
  bool running = false;
};

}  // namespace detail

namespace {

using detail::GuiLoopState;

std::atomic<bool> loop_exists{false};

void dispatch(GuiLoopState& state, const GuiEvent& event) {
  GuiLoopControl control;
  state.handler(event, control);
  if (control.exit_requested()) {
    state.running = false;
    g_main_loop_quit(state.loop);
  }
}

gboolean on_wake(gpointer data) {
  auto& state = **static_cast<std::shared_ptr<GuiLoopState>*>(data);
  std::deque<AppEvent> events;
  {
    std::lock_guard lock(state.mutex);
    if (state.wake != nullptr) {
      g_source_unref(state.wake);
      state.wake = nullptr;
    }
    if (!state.running) return G_SOURCE_REMOVE;  // run() picks them up
    events.swap(state.queue);
  }
  // Events behind the one that ends the loop are never looked at.
  for (AppEvent event : events) {
    if (!state.running) break;
    dispatch(state, GuiEvent{GuiEvent::Kind::User, event});
  }
  return G_SOURCE_REMOVE;
}

void free_state_copy(gpointer data) { delete static_cast<std::shared_ptr<GuiLoopState>*>(data); }

// Arms one wake-up on the loop's context unless one is pending. Takes the
// state's mutex as held.
void arm_wake(const std::shared_ptr<GuiLoopState>& state) {
  if (state->wake != nullptr) return;
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, on_wake, new std::shared_ptr<GuiLoopState>(state), free_state_copy);
  g_source_attach(source, g_main_loop_get_context(state->loop));
  state->wake = source;  // keeps our reference until the wake-up runs
}

}  // namespace

bool GuiLoopProxy::send(AppEvent event) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->alive) return false;
  state_->queue.push_back(event);
  arm_wake(state_);
  return true;
}

GuiLoop GuiLoop::create() {
  if (loop_exists.exchange(true)) throw Error("The GUI event loop exists already");
  auto state = std::make_shared<GuiLoopState>();
  state->loop = g_main_loop_new(nullptr, FALSE);
  return GuiLoop(std::move(state));
}

GuiLoop::GuiLoop(GuiLoop&&) noexcept = default;
GuiLoop& GuiLoop::operator=(GuiLoop&&) noexcept = default;

GuiLoop::~GuiLoop() {
  if (!state_) return;
  if (state_->handler) {
    GuiLoopControl ignored;
    state_->handler(GuiEvent{GuiEvent::Kind::Exiting}, ignored);
  }
  GSource* wake = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    state_->queue.clear();
    std::swap(wake, state_->wake);
  }
  if (wake != nullptr) {
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  g_main_loop_unref(state_->loop);
  state_->loop = nullptr;
  state_->handler = nullptr;
  loop_exists = false;
}

void GuiLoop::run(GuiEventHandler handler) {
  auto& state = *state_;
  state.handler = std::move(handler);
  state.running = true;
  dispatch(state, GuiEvent{GuiEvent::Kind::Started});
  if (!state.running) return;
  {
    // Events sent before the loop ran wait in the queue.
    std::lock_guard lock(state.mutex);
    if (!state.queue.empty()) arm_wake(state_);
  }
  g_main_loop_run(state.loop);
}

}  // namespace tunelink
