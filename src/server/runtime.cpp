#include "server/runtime.h"

#include <pthread.h>

#include <exception>
#include <string_view>

#include "core/errors.h"
#include "core/log.h"
#include "platform/panic.h"

namespace tunelink {
namespace {

// A task that ends with an exception rethrows it from run(); that ends the
// task only, and the loop goes on serving the others. A panic has been
// reported by the panic hook already.
void work(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      auto error = std::current_exception();
      if (!is_panic(error)) {
        std::vector<log::Field> fields{{"error", error_line(error)}};
        log::emit(log::Level::Error, log::target::main, "A server task failed", fields);
      }
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned workers) {
  try {
    for (unsigned i = 0; i < workers; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& loop : loops_) {
      loop->thread = std::thread([&context = loop->context] { work(context); });
      pthread_setname_np(loop->thread.native_handle(), "tl-worker");
    }
  } catch (...) {
    stop();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
  while (!loops_.empty()) loops_.pop_back();
}

std::vector<boost::asio::any_io_executor> Runtime::loops() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& loop : loops_) out.push_back(loop->context.get_executor());
  return out;
}

void Runtime::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace tunelink
