// probe-prometheus's handling of a 1 MB query reply (parse and walk to the value) against
// parsing the same reply alone with the same JSON library.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "prometheus/prometheus_reply.h"

namespace {

// A vector reply of about 1 MB: many series, the value in the first one.
const std::string& one_megabyte_reply() {
  static const std::string body = [] {
    std::string out = R"({"status":"success","data":{"resultType":"vector","result":[)";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ',';
      out += R"({"metric":{"__name__":"node_cpu_seconds_total","cpu":")" + std::to_string(i) +
             R"(","instance":"host-)" + std::to_string(i % 97) + R"(:9100","mode":"idle"},"value":[1700000000.123,")" +
             std::to_string(i * 1.5) + R"("]})";
    }
    return out + "]}}";
  }();
  return body;
}

void BM_ReplyValue(benchmark::State& state) {
  const std::string& body = one_megabyte_reply();
  for (auto _ : state) benchmark::DoNotOptimize(reply_value(body, false, ""));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReplyValue)->Unit(benchmark::kMillisecond);

void BM_ParseAlone(benchmark::State& state) {
  const std::string& body = one_megabyte_reply();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
