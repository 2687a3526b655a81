// Cost of one sample_cpu (one core counter state: five device reads; five values) and one
// sample_socket (one energy counter read; one value) of probe-msr, on the fake device tree of
// its tests (regular files in place of /dev/cpu/<n>/msr, so the device's own cost is left out).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine_control.h"
#include "fake_machine.h"
#include "msr/msr_metrics.h"
#include "pcm/pcm_control.h"

namespace {

class CountingSink : public MetricsPluginData {
 public:
  void report_value(const MetricsPlugin::Metric&, double) override { ++values; }
  void report_text(const MetricsPlugin::Metric&, const std::string&) override { ++values; }
  int64_t values = 0;
};

// Runs body with a plug-in object on a fake machine of four counters.
template <typename Body>
void with_plugin(benchmark::State& state, Body body) {
  engine_control::reset();
  engine_control::set_log_to_stderr(false);
  const auto cpus = static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_CONF));
  msrtest::FakeMachine machine(cpus, 1);
  pcm_control::set_root(machine.root());
  pcm_control::set_cpuid(msrtest::FakeCpuid(4));
  engine_control::set_fs_root(machine.root());
  MetricsPlugin* plugin = create_object();
  if (plugin == nullptr) {
    state.SkipWithError("no plug-in object on the fake machine");
  } else {
    CountingSink sink;
    for (auto _ : state) body(*plugin, sink);
    state.counters["values"] = benchmark::Counter(static_cast<double>(sink.values), benchmark::Counter::kIsRate);
  }
  destroy_object(plugin);
  pcm_control::reset();
  engine_control::reset();
}

void BM_SampleCpu(benchmark::State& state) {
  with_plugin(state, [](MetricsPlugin& plugin, CountingSink& sink) { plugin.sample_cpu(&sink, 0, 1); });
}
BENCHMARK(BM_SampleCpu);

void BM_SampleSocket(benchmark::State& state) {
  with_plugin(state, [](MetricsPlugin& plugin, CountingSink& sink) { plugin.sample_socket(&sink, 0, 1); });
}
BENCHMARK(BM_SampleSocket);

}  // namespace

BENCHMARK_MAIN();
