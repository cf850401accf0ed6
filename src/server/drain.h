// What a graceful shutdown waits for beyond the HTTP connections: the
// connections that were taken over and promised the page a last message
// (a "/radio" connection's CloseMessage). Each such connection holds a
// Hold until its last message is written and its side of the socket is
// shut; the server waits until every Hold is released, or a deadline.
//
//   Drain drain;
//   Drain::Hold hold = drain.hold();   // with the connection
//   ...
//   bool all = co_await drain.wait_released(deadline);  // after serving
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tunelink {

class Drain {
 public:
  struct State;

  // One connection's place in the count; released when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    void release() noexcept;

   private:
    friend class Drain;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  Drain();

  Hold hold();
  // The holds not yet released.
  std::size_t held() const;

  // Completes once no hold is left (true) or at `deadline` (false),
  // whichever comes first. Holds may be released on any thread; the wait
  // runs on the caller's loop (an executor that one thread runs).
  boost::asio::awaitable<bool> wait_released(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tunelink
