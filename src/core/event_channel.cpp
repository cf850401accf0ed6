#include "core/event_channel.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tunelink {

namespace asio = boost::asio;

namespace detail {

struct Waiter {
  std::uint64_t receiver_id;
  std::unique_ptr<PendingWait> wait;
};

// One event in the ring, with the count of Quits sent before it: a receiver
// that lags learns from it whether it lost a Quit.
struct Slot {
  AppEvent event = AppEvent::Quit;
  std::uint64_t quits_before = 0;
};

// The ring: event number `seq` lives in slot seq % capacity while it is one
// of the last `capacity` events sent.
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap), ring(cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> ring;
  std::uint64_t head = 0;   // sequence number of the next event sent
  std::uint64_t quits = 0;  // Quits sent so far
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_receiver_id = 1;
  std::vector<Waiter> waiters;
};

}  // namespace detail

namespace {

// Handlers run on their own executors, never inside the channel's lock or
// the sender's stack.
void complete_all(std::vector<detail::Waiter> waiters, boost::system::error_code ec) {
  for (auto& waiter : waiters) waiter.wait->complete(ec);
}

}  // namespace

// --- EventSender ---

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    EventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    EventSender old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() {
  if (!state_) return;
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders != 0) return;
    woken.swap(state_->waiters);
  }
  // Only the last sender's going changes what a receiver sees (the close):
  // a copy that goes (one per handled request) wakes nobody.
  state_->changed.notify_all();
  complete_all(std::move(woken), {});
}

bool EventSender::send(AppEvent event) const {
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) {
      // Still counted: a receiver that subscribes later must learn it came too late.
      if (event == AppEvent::Quit) ++state_->quits;
      return false;
    }
    state_->ring[state_->head % state_->capacity] = detail::Slot{event, state_->quits};
    if (event == AppEvent::Quit) ++state_->quits;
    ++state_->head;
    woken.swap(state_->waiters);
  }
  state_->changed.notify_all();
  complete_all(std::move(woken), {});
  return true;
}

EventReceiver EventSender::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return EventReceiver(state_, state_->head, state_->quits, state_->next_receiver_id++);
}

bool EventSender::quit_sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->quits > 0;
}

// --- EventReceiver ---

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next,
                             std::uint64_t quits, std::uint64_t id)
    : state_(std::move(state)), next_(next), quits_(quits), id_(id) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_), quits_(other.quits_), id_(other.id_) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
    quits_ = other.quits_;
    id_ = other.id_;
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() {
  if (!state_) return;
  std::vector<detail::Waiter> aborted;
  {
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    auto& waiters = state_->waiters;
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->receiver_id == id_) {
        aborted.push_back(std::move(*it));
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
  complete_all(std::move(aborted), asio::error::operation_aborted);
  state_.reset();
}

namespace {

// Under the channel's lock. `next` and `quits` are the receiver's place.
std::optional<RecvResult> take(detail::ChannelState& state, std::uint64_t& next, std::uint64_t& quits) {
  if (next < state.head) {
    if (state.head - next > state.capacity) {
      // The oldest event kept tells how many Quits came before it.
      std::uint64_t oldest = state.head - state.capacity;
      std::uint64_t quits_then = state.ring[oldest % state.capacity].quits_before;
      RecvResult lag{RecvResult::Kind::Lagged, AppEvent::Quit, oldest - next, quits_then != quits};
      next = oldest;
      quits = quits_then;
      return lag;
    }
    AppEvent event = state.ring[next % state.capacity].event;
    ++next;
    if (event == AppEvent::Quit) ++quits;
    return RecvResult{RecvResult::Kind::Event, event, 0};
  }
  if (state.senders == 0) return RecvResult{RecvResult::Kind::Closed, AppEvent::Quit, 0};
  return std::nullopt;
}

}  // namespace

std::optional<RecvResult> EventReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  return take(*state_, next_, quits_);
}

RecvResult EventReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  while (true) {
    if (auto result = take(*state_, next_, quits_)) return *result;
    state_->changed.wait(lock);
  }
}

asio::awaitable<RecvResult> EventReceiver::async_recv() {
  while (true) {
    if (auto result = try_recv()) co_return *result;
    co_await async_wait_ready(asio::use_awaitable);
  }
}

void EventReceiver::start_wait(std::unique_ptr<detail::PendingWait> wait, asio::cancellation_slot slot) {
  std::unique_lock lock(state_->mutex);
  bool ready = next_ < state_->head || state_->senders == 0;
  if (ready) {
    lock.unlock();
    wait->complete({});
    return;
  }
  if (slot.is_connected()) {
    std::weak_ptr<detail::ChannelState> weak = state_;
    slot.assign([weak, id = id_](asio::cancellation_type) {
      auto state = weak.lock();
      if (!state) return;
      std::vector<detail::Waiter> aborted;
      {
        std::lock_guard inner(state->mutex);
        auto& waiters = state->waiters;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->receiver_id == id) {
            aborted.push_back(std::move(*it));
            waiters.erase(it);
            break;
          }
        }
      }
      complete_all(std::move(aborted), asio::error::operation_aborted);
    });
  }
  state_->waiters.push_back(detail::Waiter{id_, std::move(wait)});
}

std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(capacity);
  state->senders = 1;
  state->receivers = 1;
  std::uint64_t id = state->next_receiver_id++;
  return {EventSender(state), EventReceiver(state, 0, 0, id)};
}

}  // namespace tunelink
