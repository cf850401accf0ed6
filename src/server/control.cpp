#include "server/control.h"

namespace tunelink {

namespace {

boost::asio::awaitable<void> send_and_answer(Exchange& exchange, const AppState& state, AppEvent event) {
  if (!origin_allowed(exchange, state)) {
    co_await exchange.respond(make_response(exchange.request(), Status::forbidden));
    co_return;
  }
  // A send that finds no receiver still gets its 200.
  state.event_sender.send(event);
  co_await exchange.respond(make_response(exchange.request(), Status::ok));
}

}  // namespace

boost::asio::awaitable<void> open_handler(Exchange& exchange, AppState state) {
  co_await send_and_answer(exchange, state, AppEvent::OpenBrowser);
}

boost::asio::awaitable<void> exit_handler(Exchange& exchange, AppState state) {
  co_await send_and_answer(exchange, state, AppEvent::Quit);
}

boost::asio::awaitable<void> shutdown_signal(EventReceiver receiver) {
  while (true) {
    RecvResult received = co_await receiver.async_recv();
    if (received.kind == RecvResult::Kind::Event && received.event == AppEvent::OpenBrowser) continue;
    // A burst of OpenBrowser (a hundred "/open" at once) can outrun this
    // task on a busy loop; losing those is harmless, and only a lost Quit
    // stops the server.
    if (received.kind == RecvResult::Kind::Lagged && !received.quit_lost) continue;
    co_return;
  }
}

}  // namespace tunelink
