// The program's broadcast channel of AppEvent: every receiver sees every
// event sent after it subscribed. A receiver that falls more than `capacity`
// events behind is told it lagged (with the count it lost); once the last
// sender is gone, receivers are told the channel closed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tunelink {

enum class AppEvent : std::uint8_t { Quit = 0, OpenBrowser = 1 };

struct RecvResult {
  enum class Kind : std::uint8_t { Event, Lagged, Closed };
  Kind kind = Kind::Closed;
  AppEvent event = AppEvent::Quit;  // valid for Kind::Event
  std::uint64_t lagged = 0;         // events lost, for Kind::Lagged
};

namespace detail {
struct ChannelState;
}

class EventReceiver;

// Copying a sender adds a sender; the channel closes when the last one goes.
class EventSender {
 public:
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Never waits. Returns false when no receiver exists (the event is lost).
  bool send(AppEvent event) const;

  // A new receiver that sees the events sent from now on.
  EventReceiver subscribe() const;

 private:
  friend std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity);
  explicit EventSender(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // Blocks the calling thread until an event, a lag or the close.
  RecvResult recv();

  // The same, as an awaitable on the caller's executor; cancelling it (by
  // destroying the coroutine or through its cancellation slot) loses nothing.
  boost::asio::awaitable<RecvResult> async_recv();

 private:
  friend class EventSender;
  friend std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity);
  EventReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next);
  std::shared_ptr<detail::ChannelState> state_;
  std::uint64_t next_ = 0;  // sequence number of the next event to read
};

// A new channel with its first sender and a receiver.
std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity = 16);

}  // namespace tunelink
