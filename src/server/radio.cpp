#include "server/radio.h"

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <variant>

#include "core/errors.h"
#include "core/log.h"
#include "platform/panic.h"
#include "server/coro.h"
#include "server/messages.h"
#include "server/rig_call.h"
#include "server/wsjtx.h"

namespace tunelink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;

namespace {

constexpr auto poll_period = std::chrono::milliseconds(500);

// Where the source scan starts this round: a random start, so that no
// source that is always ready starves the others.
unsigned random_source() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>{0, 2}(engine);
}

}  // namespace

bool is_upper_sideband(float khz) {
  bool lower = (khz >= 1800.0f && khz <= 2000.0f) || (khz >= 3500.0f && khz <= 4000.0f) ||
               (khz >= 7000.0f && khz <= 7300.0f);
  return !lower;
}

std::uint32_t khz_to_hz(float khz) {
  float hz = khz * 1000.0f;
  if (std::isnan(hz) || hz <= 0.0f) return 0;
  if (hz >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(hz);
}

std::string debug_bytes(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

asio::awaitable<void> highlight_spot(const HighlightSpot& spot) {
  auto mode = spot_mode_from_text(spot.mode);
  if (!mode) {
    TL_ERROR(log::target::server, "Unknown mode: {}", spot.mode);
    co_return;
  }
  std::vector<std::uint8_t> datagram =
      build_wsjtx_status(spot.dx_callsign, spot.de_callsign, spot.freq, *mode);
  // A socket of its own for every highlight; it closes when this returns.
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  socket.open(asio::ip::udp::v4());
  socket.bind({asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::endpoint target{asio::ip::make_address_v4("127.0.0.1"), spot.udp_port};
  auto [ec, size] = co_await socket.async_send_to(asio::buffer(datagram), target, as_result);
  if (ec) {
    throw_with_cause(fmt::format("Failed to send UDP packet to port {}", spot.udp_port),
                     std::make_exception_ptr(boost::system::system_error(ec)));
  }
}

// The rig mode that `command` asks for; throws for a mode the page may not ask for.
Mode rig_mode(const SetModeAndFreq& command) {
  bool upper = is_upper_sideband(command.freq);
  if (command.mode == "CW") return Mode::CW;
  if (command.mode == "SSB") return upper ? Mode::USB : Mode::LSB;
  if (command.mode == "FT8" || command.mode == "FT4" || command.mode == "DIGI") return Mode::Data;
  throw Error(fmt::format("Unknown mode: {}, is upper: {}", command.mode, upper));
}

RigStatus read_state(SharedRig& rig) { return rig.get_state(); }

// Reads away, without waiting, what the peer has sent and nobody has read
// (at most 256 KiB: a page that keeps sending is not waited out).
void discard_unread(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  char scratch[4096];
  for (int pieces = 0; pieces < 64 && socket.available(ec) > 0 && !ec; ++pieces) {
    ssize_t got = ::recv(socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got <= 0) break;
  }
}

// Thrown through a pass's work when an event served while it waited for the
// rig has ended the connection successfully (Quit).
struct ConnectionEnded {};

// One connection's state. The websocket read, the event wait and the poll
// timer each stay armed across loop passes and only mark their source ready
// when they complete; the loop serves one ready source per pass. The read is
// never cancelled while the connection runs (a cancelled Beast read leaves
// the stream unusable). Rig operations run on the rig's thread; while a
// pass waits for one, the connection goes on serving the application
// events, so that a Quit reaches a page whose rig does not answer.
// Everything else here runs on the connection's loop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `quit_before`: the Quit went out before the receiver was subscribed.
  Connection(RadioWebSocket ws, SharedRig rig, EventReceiver receiver, bool quit_before)
      : ws_(std::move(ws)),
        rig_(std::move(rig)),
        receiver_(std::move(receiver)),
        quit_before_(quit_before),
        ticker_(ws_.get_executor()),
        wake_(ws_.get_executor()) {}

  asio::awaitable<void> run();

 private:
  // Where one of the three things a pass may serve stands: its operation
  // is armed while it is under way, and the source is ready once that has
  // completed, until the pass that serves it.
  struct Source {
    bool armed = false;
    bool ready = false;
  };
  // How a source is armed and served; `serve` returns false when the
  // connection ends successfully. The same for every connection.
  struct SourceWork {
    Source Connection::*source;
    void (Connection::*arm)();
    asio::awaitable<bool> (Connection::*serve)();
  };
  // The page's frames, the application events and the poll ticks, in the
  // cyclic order of the scan.
  static const std::array<SourceWork, 3> sources_;

  // Arms every source that is neither under way nor waiting to be served.
  void arm_all();
  void arm_read();
  void arm_event_wait();
  void arm_tick();
  // Marks `source` ready, or only no longer armed when its wait ended
  // without anything to serve (the connection is ending).
  void completed(Source& source, bool ready);
  // The ready source this pass serves, in the cyclic order from a random
  // first; nullptr when none is ready.
  const SourceWork* choose();

  asio::awaitable<void> send(std::string text) {
    co_await ws_.async_write(asio::buffer(text), use_awaitable);
  }
  // Runs `operation` on the rig's thread and returns its result (or throws
  // its failure), serving the application events meanwhile. Throws
  // ConnectionEnded when one of them ended the connection. The outcome of an
  // operation the connection no longer waits for is dropped.
  template <class Result>
  asio::awaitable<Result> on_rig(std::function<Result(SharedRig&)> operation);
  asio::awaitable<void> handle_client_message(std::string text);
  asio::awaitable<void> set_mode_and_freq(const SetModeAndFreq& command);

  asio::awaitable<bool> serve_frame();
  asio::awaitable<bool> serve_event();
  asio::awaitable<bool> serve_tick();
  asio::awaitable<bool> closed_by_page();
  void finish();

  RadioWebSocket ws_;
  SharedRig rig_;
  EventReceiver receiver_;
  bool quit_before_;
  asio::steady_timer ticker_;
  WakeSignal wake_;  // a source has completed
  beast::flat_buffer frame_;
  boost::system::error_code read_error_;
  std::chrono::steady_clock::time_point next_tick_;
  std::optional<RigStatus> last_sent_status_;

  Source frames_;
  Source events_;
  Source ticks_;
  bool close_received_ = false;  // the page's close frame has come
  bool frames_ended_ = false;    // the page's stream has ended: no more reads
};

const std::array<Connection::SourceWork, 3> Connection::sources_{{
    {&Connection::frames_, &Connection::arm_read, &Connection::serve_frame},
    {&Connection::events_, &Connection::arm_event_wait, &Connection::serve_event},
    {&Connection::ticks_, &Connection::arm_tick, &Connection::serve_tick},
}};

template <class Result>
asio::awaitable<Result> Connection::on_rig(std::function<Result(SharedRig&)> operation) {
  // Shared with the completion, which may come after this frame has gone.
  auto outcome = std::make_shared<std::optional<RigOutcome<Result>>>();
  auto done = [weak = weak_from_this(), outcome](RigOutcome<Result> result) {
    std::shared_ptr<Connection> self = weak.lock();
    if (!self) return;
    *outcome = std::move(result);
    self->wake_.notify();
  };
  call_rig(rig_, ws_.get_executor(), std::move(operation), std::move(done));
  while (!*outcome) {
    if (events_.ready) {
      events_.ready = false;
      if (!co_await serve_event()) throw ConnectionEnded{};
      continue;
    }
    if (!events_.armed) {
      events_.armed = true;
      arm_event_wait();
    }
    co_await wake_.wait();
  }
  co_return (*outcome)->take();
}

asio::awaitable<void> Connection::set_mode_and_freq(const SetModeAndFreq& command) {
  Mode mode = rig_mode(command);
  TL_DEBUG(log::target::server, "Setting mode to {}", mode);
  std::uint32_t hz = khz_to_hz(command.freq);
  TL_DEBUG(log::target::server, "Setting freq to {}", Freq{hz});
  // Two operations, each under its own lock: another page's may come between.
  std::function<std::monostate(SharedRig&)> set_mode = [mode](SharedRig& rig) {
    rig.set_mode(mode);
    return std::monostate{};
  };
  co_await on_rig(std::move(set_mode));
  std::function<std::monostate(SharedRig&)> set_freq = [hz](SharedRig& rig) {
    rig.set_freq(Vfo::A, hz);
    return std::monostate{};
  };
  co_await on_rig(std::move(set_freq));
}

// Carries out the text of one text frame. Throws the error that must end
// the connection.
asio::awaitable<void> Connection::handle_client_message(std::string text) {
  ParsedClientMessage parsed = parse_client_message(text);
  if (!parsed) {
    TL_ERROR(log::target::server, "Failed to parse message: {}", text);
    co_return;
  }
  if (auto* set_rig = std::get_if<SetRig>(&*parsed.message)) {
    TL_DEBUG(log::target::server, "Setting rig to {}", set_rig->rig);
    std::function<std::monostate(SharedRig&)> select = [number = set_rig->rig](SharedRig& rig) {
      rig.set_rig(number);
      return std::monostate{};
    };
    co_await on_rig(std::move(select));
  } else if (auto* command = std::get_if<SetModeAndFreq>(&*parsed.message)) {
    co_await set_mode_and_freq(*command);
  } else if (auto* spot = std::get_if<HighlightSpot>(&*parsed.message)) {
    co_await highlight_spot(*spot);
  }
}

void Connection::completed(Source& source, bool ready) {
  source.armed = false;
  source.ready = ready;
  if (ready) wake_.notify();
}

void Connection::arm_read() {
  ws_.async_read(frame_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
    self->read_error_ = ec;
    self->completed(self->frames_, true);
  });
}

void Connection::arm_event_wait() {
  // The receiver completes on the executor bound here: the connection's loop.
  receiver_.async_wait_ready(
      asio::bind_executor(ws_.get_executor(), [self = shared_from_this()](boost::system::error_code ec) {
        // An error: the receiver is gone, the connection has ended.
        self->completed(self->events_, !ec);
      }));
}

void Connection::arm_tick() {
  ticker_.expires_at(next_tick_);
  ticker_.async_wait(
      [self = shared_from_this()](boost::system::error_code ec) { self->completed(self->ticks_, !ec); });
}

void Connection::arm_all() {
  for (const SourceWork& work : sources_) {
    Source& source = this->*work.source;
    if (source.armed || source.ready) continue;
    if (&source == &frames_ && frames_ended_) continue;
    source.armed = true;
    (this->*work.arm)();
  }
}

const Connection::SourceWork* Connection::choose() {
  unsigned first = random_source();
  for (unsigned i = 0; i < sources_.size(); ++i) {
    const SourceWork& work = sources_[(first + i) % sources_.size()];
    if ((this->*work.source).ready) return &work;
  }
  return nullptr;
}

asio::awaitable<bool> Connection::serve_frame() {
  if (read_error_ == websocket::error::closed || close_received_) co_return false;
  if (read_error_ == asio::error::eof) {
    // No further frames will come; the rest goes on.
    frames_ended_ = true;
    co_return true;
  }
  if (read_error_) throw boost::system::system_error(read_error_);
  std::string payload = beast::buffers_to_string(frame_.data());
  frame_.consume(frame_.size());
  if (!ws_.got_text()) {
    TL_WARN(log::target::server, "Ignoring binary data: {}", debug_bytes(payload));
    co_return true;
  }
  co_await handle_client_message(std::move(payload));
  RigStatus status = co_await on_rig<RigStatus>(read_state);
  co_await send(rig_status_json(status));
  co_return true;
}

asio::awaitable<bool> Connection::serve_event() {
  std::optional<RecvResult> received = receiver_.try_recv();
  if (!received) co_return true;
  if (received->kind == RecvResult::Kind::Closed) throw Error("The event channel is closed");
  // A burst of OpenBrowser (a hundred "/open" at once) can outrun a page:
  // the focus messages it missed add nothing to the ones still to come. A
  // Quit it missed ends it all the same.
  bool lagged = received->kind == RecvResult::Kind::Lagged;
  if (lagged && !received->quit_lost) co_return true;
  if (lagged || received->event == AppEvent::Quit) {
    std::string text = close_message_json();
    co_await ws_.async_write(asio::buffer(text), as_result);
    co_return false;
  }
  co_await send(focus_message_json());
  co_return true;
}

asio::awaitable<bool> Connection::serve_tick() {
  // The schedule is fixed: ticks that fell due meanwhile follow at once.
  next_tick_ += poll_period;
  RigStatus status = co_await on_rig<RigStatus>(read_state);
  if (last_sent_status_ && *last_sent_status_ == status) co_return true;
  co_await send(rig_status_json(status));
  last_sent_status_ = std::move(status);
  co_return true;
}

// A send fails when the pending read has just taken the page's close frame
// (Beast answers it and closes the stream under the send). That is the page
// closing, not a failure: wait for the read's outcome and tell.
asio::awaitable<bool> Connection::closed_by_page() {
  // A read held at the end of the stream has taken no close frame.
  while (frames_.armed && !close_received_ && !ws_.next_layer().end_of_stream_held()) co_await wake_.wait();
  bool closed = close_received_ || (frames_.ready && read_error_ == websocket::error::closed);
  co_return closed;
}

void Connection::finish() {
  // Ends the armed operations; their handlers release the connection. What
  // was written goes out before the end of the stream: bytes the page sent
  // that nobody read would make closing reset the connection instead, and a
  // reset can overtake the last message (the CloseMessage after Quit).
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  discard_unread(socket);
  socket.close(ignored);
  ticker_.cancel();
  EventReceiver released = std::move(receiver_);
}

asio::awaitable<void> Connection::run() {
  struct Finish {
    Connection& connection;
    ~Finish() {
      try {
        connection.finish();
      } catch (...) {
        // Only the timer's cancel reports failure by throwing; the
        // connection is over either way.
      }
    }
  } finish{*this};

  ws_.text(true);
  // The page's end of the stream is no frame: the read waits on for the
  // socket to fail or close, and the connection goes on.
  ws_.next_layer().hold_end_of_stream(true);
  ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::close) {
      // The read that took it may still fail (the page may close its
      // socket at once, under Beast's answer): the page has closed either way.
      close_received_ = true;
      return;
    }
    TL_WARN(log::target::server, "Ignoring message: {}({})",
            kind == websocket::frame_type::ping ? "Ping" : "Pong", debug_bytes(payload));
  });
  co_await send(greeting_message_json());
  if (quit_before_) {
    // Upgraded while the server was quitting: told as on the Quit itself.
    std::string text = close_message_json();
    co_await ws_.async_write(asio::buffer(text), as_result);
    co_return;
  }
  next_tick_ = std::chrono::steady_clock::now();

  while (true) {
    arm_all();
    const SourceWork* chosen = choose();
    if (!chosen) {
      co_await wake_.wait();
      continue;
    }
    (this->*chosen->source).ready = false;
    std::exception_ptr send_failure;
    bool ended = false;
    try {
      ended = !co_await (this->*chosen->serve)();
    } catch (const ConnectionEnded&) {
      ended = true;
    } catch (const boost::system::system_error&) {
      send_failure = std::current_exception();
    }
    if (ended) co_return;
    if (send_failure) {
      if (co_await closed_by_page()) co_return;
      std::rethrow_exception(send_failure);
    }
  }
}

// What ends a page's task: `hold` released (the connection has ended, its
// last message written, so a shutdown need not wait for it any longer) and
// the error that ended it logged. The connection lives until then.
struct ConnectionEnd {
  std::shared_ptr<Connection> connection;
  Drain::Hold hold;

  void operator()(const std::exception_ptr& failure) {
    hold.release();
    connection.reset();
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const Panic&) {
      // Already reported by the panic hook; only this connection ends.
    } catch (...) {
      TL_ERROR(log::target::server, "Radio connection failed: {}", error_line(failure));
    }
  }
};

// Completes the upgrade and starts the connection as a task of its own, so
// that nothing of the upgrade stays with a page for its life. A failed
// upgrade ends it silently.
asio::awaitable<void> radio_connection_task(UpgradedConnection upgraded, SharedRig shared_rig,
                                            EventReceiver receiver, bool quit_before, Drain::Hold hold) {
  std::optional<RadioWebSocket> ws = co_await accept_websocket(std::move(upgraded));
  if (!ws) co_return;
  auto executor = ws->get_executor();
  auto connection =
      std::make_shared<Connection>(std::move(*ws), std::move(shared_rig), std::move(receiver), quit_before);
  auto run = connection->run();
  asio::co_spawn(executor, std::move(run), ConnectionEnd{std::move(connection), std::move(hold)});
}

}  // namespace

asio::awaitable<void> radio_ws_handler(Exchange& exchange, AppState state, Drain drain) {
  if (!origin_allowed(exchange, state)) {
    co_await exchange.respond(make_response(exchange.request(), Status::forbidden));
    co_return;
  }
  EventReceiver receiver = state.event_sender.subscribe();
  // A request that came in while the server was quitting is still answered;
  // its receiver, subscribed after the Quit, would never see it.
  bool quit_before = state.event_sender.quit_sent();
  Drain::Hold hold = drain.hold();
  UpgradedConnection upgraded = exchange.take_over();
  auto executor = upgraded.stream.get_executor();
  auto task = radio_connection_task(std::move(upgraded), std::move(state.shared_rig), std::move(receiver),
                                    quit_before, std::move(hold));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace tunelink
