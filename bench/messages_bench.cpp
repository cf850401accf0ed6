// Cost of reading one page message and of building one WSJT-X datagram, the
// work a "/radio" connection does per text frame.
#include <benchmark/benchmark.h>

#include <string>

#include "server/messages.h"
#include "server/wsjtx.h"

namespace {

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto parsed = tunelink::parse_client_message(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseSetRigArray(benchmark::State& state) { parse(state, R"(["SetRig",2])"); }
void BM_ParseSetModeAndFreq(benchmark::State& state) {
  parse(state, R"({"type":"SetModeAndFreq","mode":"SSB","freq":14074.5})");
}
void BM_ParseHighlightSpot(benchmark::State& state) {
  parse(state, R"({"type":"HighlightSpot","dx_callsign":"K1ABC","de_callsign":"DL1XYZ","freq":14074000,)"
               R"("mode":"FT8","udp_port":2237})");
}
// A rejected text costs no more than reading it.
void BM_ParseRejected(benchmark::State& state) { parse(state, "hello"); }
// A large ignored member: reading stays linear in the text.
void BM_ParseLargeIgnoredMember(benchmark::State& state) {
  std::string text = R"({"type":"SetRig","rig":2,"x":[)";
  for (int i = 0; i < state.range(0); ++i) text += R"({"a":"bcdef","n":-1.5e3},)";
  text += "0]}";
  parse(state, text);
}

void BM_BuildWsjtxStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto datagram = tunelink::build_wsjtx_status("K1ABC", "DL1XYZ", 14074000, tunelink::SpotMode::FT8);
    benchmark::DoNotOptimize(datagram);
  }
}

void BM_RigStatusJson(benchmark::State& state) {
  const tunelink::RigStatus status{14074000, "connected", "DIGI", 1};
  for (auto _ : state) {
    auto json = tunelink::rig_status_json(status);
    benchmark::DoNotOptimize(json);
  }
}

}  // namespace

BENCHMARK(BM_ParseSetRigArray);
BENCHMARK(BM_ParseSetModeAndFreq);
BENCHMARK(BM_ParseHighlightSpot);
BENCHMARK(BM_ParseRejected);
BENCHMARK(BM_ParseLargeIgnoredMember)->Arg(100)->Arg(10000);
BENCHMARK(BM_BuildWsjtxStatus);
BENCHMARK(BM_RigStatusJson);
BENCHMARK_MAIN();
