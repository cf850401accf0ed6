// What an event costs on the emitting thread: dropped at the call site,
// and written through the program's two outputs (to /dev/null here).
#include "core/log.h"
#include "core/log_output.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

using namespace tunelink;

// The program's configuration: INFO on one output, the file filter with
// "tunelink=debug" on the other, both writing to /dev/null.
log::Outputs program_like_outputs() {
  auto null_sink = [] {
    return std::make_shared<log::FdSink>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true);
  };
  return {std::make_shared<log::LineOutput>(log::Filter::at_most(log::Level::Info), log::Colour::Off,
                                            null_sink()),
          std::make_shared<log::LineOutput>(log::Filter::parse("info,tunelink=debug"), log::Colour::On,
                                            null_sink())};
}

void BM_DroppedAtCallSite(benchmark::State& state) {
  const auto previous = log::install(program_like_outputs());
  for (auto _ : state) TL_TRACE(log::target::server, "Polling rig {}", 1);
  log::install(previous);
}
BENCHMARK(BM_DroppedAtCallSite);

void BM_FilteredByEveryOutput(benchmark::State& state) {
  const auto previous = log::install(program_like_outputs());
  for (auto _ : state) TL_DEBUG("hyper::proto", "frame {}", 7);
  log::install(previous);
}
BENCHMARK(BM_FilteredByEveryOutput);

void BM_DebugToFileOnly(benchmark::State& state) {
  const auto previous = log::install(program_like_outputs());
  for (auto _ : state) TL_DEBUG(log::target::server, "Setting mode and freq to {} {}", "USB", 14074000);
  log::install(previous);
}
BENCHMARK(BM_DebugToFileOnly)->ThreadRange(1, 8);

void BM_InfoToBothOutputs(benchmark::State& state) {
  const auto previous = log::install(program_like_outputs());
  for (auto _ : state) TL_INFO(log::target::main, "Opening browser at: {}", "http://127.0.0.1:3000");
  log::install(previous);
}
BENCHMARK(BM_InfoToBothOutputs)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
