// The program's broadcast channel of AppEvent: every receiver sees every
// event sent after it subscribed. A receiver that falls more than `capacity`
// events behind is told it lagged (with the count it lost); once the last
// sender is gone, receivers are told the channel closed.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tunelink {

enum class AppEvent : std::uint8_t { Quit = 0, OpenBrowser = 1 };

struct RecvResult {
  enum class Kind : std::uint8_t { Event, Lagged, Closed };
  Kind kind = Kind::Closed;
  AppEvent event = AppEvent::Quit;  // valid for Kind::Event
  std::uint64_t lagged = 0;         // events lost, for Kind::Lagged
  // For Kind::Lagged: whether a Quit was among the events lost. A receiver
  // that only waits for Quit can go on after a lag without one.
  bool quit_lost = false;
};

namespace detail {
struct ChannelState;

// A wait's handler with the work guard that keeps its executor running.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // Posts the handler, with `ec`, to its executor.
  virtual void complete(boost::system::error_code ec) = 0;
};

template <typename Handler>
class PendingWaitFor final : public PendingWait {
 public:
  explicit PendingWaitFor(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void complete(boost::system::error_code ec) override {
    auto executor = work_.get_executor();
    boost::asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ec]() mutable {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
  }

 private:
  Handler handler_;
  decltype(boost::asio::make_work_guard(
      boost::asio::get_associated_executor(std::declval<Handler&>()))) work_;
};
}  // namespace detail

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

  // Whether a Quit has been sent on the channel. Asked after subscribe, it
  // tells a receiver that came too late for the Quit: the channel orders
  // the two.
  bool quit_sent() const;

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

  // An event, a lag or the close if one is there now; never waits.
  std::optional<RecvResult> try_recv();

  // Completes, on the handler's executor, once try_recv has something to
  // give; with operation_aborted when cancelled through the handler's
  // cancellation slot or when this receiver is destroyed first. One wait at
  // a time per receiver.
  //
  //   receiver.async_wait_ready(asio::bind_executor(strand, [](error_code ec) { ... }));
  template <typename Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          start_wait(std::make_unique<detail::PendingWaitFor<decltype(handler)>>(std::move(handler)), slot);
        },
        token);
  }

 private:
  friend class EventSender;
  friend std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity);
  EventReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next, std::uint64_t quits,
                std::uint64_t id);
  void start_wait(std::unique_ptr<detail::PendingWait> wait, boost::asio::cancellation_slot slot);
  void release();
  std::shared_ptr<detail::ChannelState> state_;
  std::uint64_t next_ = 0;   // sequence number of the next event to read
  std::uint64_t quits_ = 0;  // Quits sent before that one
  std::uint64_t id_ = 0;     // names this receiver's pending wait in the channel
};

// A new channel with its first sender and a receiver.
std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity = 16);

}  // namespace tunelink
