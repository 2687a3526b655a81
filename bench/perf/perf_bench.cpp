// Cost of the end of a measurement window on one CPU: probe-perf's sample_cpu at phase 1
// (disable the group, read it, report every event) against its floor, the two system calls
// that end a window: the disable ioctl of the running group and the read() of the stopped
// group, back to back with nothing around them. Everything runs on the CPU it counts, with the
// group enabled by the window's start (outside the timing), in the same run; the ratios are
// printed after the table.
//
// Also measured: each of the two calls timed alone, and one read() of the running group. That
// read is what a reader that does not stop the group pays; the window must stop it first, so
// it is no floor for sample_cpu (which cannot come near it).

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine_control.h"
#include "floor_ratio.h"
#include "perf/perf_metrics.h"

namespace {

// sample_cpu's time at most this multiple of its two system calls: what the plug-in adds (the
// scaling and reporting of the values) stays small beside the kernel's work.
constexpr double kGoal = 1.2;

class CountingSink : public MetricsPluginData {
 public:
  void report_value(const MetricsPlugin::Metric&, double) override { ++values; }
  void report_text(const MetricsPlugin::Metric&, const std::string&) override {}
  long values = 0;
};

// One plug-in for the whole run, made on the CPU the benchmarks are pinned to.
struct Setup {
  Setup() {
    engine_control::reset();
    engine_control::set_log_to_stderr(false);
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    try {
      plugin = std::make_unique<PerfPlugin>();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  PerfCounterGroup* group() const {
    return plugin && static_cast<size_t>(cpu) < plugin->groups.size() ? plugin->groups[cpu].get() : nullptr;
  }
  unsigned cpu = 0;
  std::unique_ptr<PerfPlugin> plugin;
  std::string error = "the plug-in has no group for this CPU";
};

Setup& setup() {
  static Setup s;
  return s;
}

template <typename Body>
void timed(benchmark::State& state, Body body) {
  auto start = std::chrono::steady_clock::now();
  body();
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_SampleCpuPhase1(benchmark::State& state) {
  Setup& s = setup();
  if (s.group() == nullptr) return state.SkipWithError(s.error.c_str());
  CountingSink sink;
  for (auto _ : state) {
    s.plugin->sample_cpu(&sink, s.cpu, 0);  // the window's start
    timed(state, [&] { s.plugin->sample_cpu(&sink, s.cpu, 1); });
  }
  if (sink.values != static_cast<long>(state.iterations() * s.plugin->metrics[s.cpu].size()))
    state.SkipWithError("a window reported the wrong number of values");
}
BENCHMARK(BM_SampleCpuPhase1)->UseManualTime()->Unit(benchmark::kNanosecond);

// One read() of the group leader per window, with the group stopped by the disable ioctl:
// never (what any reader of the running group pays at least), before the timing (the read
// inside sample_cpu), or inside the timing (the two system calls of sample_cpu's phase 1).
enum class Stop { kNever, kBefore, kTimed };
void time_leader_read(benchmark::State& state, Stop stop) {
  Setup& s = setup();
  PerfCounterGroup* group = s.group();
  if (group == nullptr) return state.SkipWithError(s.error.c_str());
  PerfCounterGroup::Reading reading;
  for (auto _ : state) {
    group->enable();  // the window's start
    if (stop == Stop::kBefore) group->disable();
    ssize_t n = 0;
    timed(state, [&] {
      if (stop == Stop::kTimed) group->disable();
      n = read(group->fds[0], &reading, sizeof reading);
    });
    if (n <= 0) return state.SkipWithError("read failed");
  }
  group->disable();
}

void BM_BareLeaderRead(benchmark::State& state) { time_leader_read(state, Stop::kNever); }
BENCHMARK(BM_BareLeaderRead)->UseManualTime()->Unit(benchmark::kNanosecond);

// Where sample_cpu's time goes: the disable ioctl on the running group, then the read of the
// stopped group.
void BM_DisableIoctl(benchmark::State& state) {
  Setup& s = setup();
  PerfCounterGroup* group = s.group();
  if (group == nullptr) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    group->enable();
    timed(state, [&] { group->disable(); });
  }
}
BENCHMARK(BM_DisableIoctl)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_StoppedGroupRead(benchmark::State& state) { time_leader_read(state, Stop::kBefore); }
BENCHMARK(BM_StoppedGroupRead)->UseManualTime()->Unit(benchmark::kNanosecond);

// The floor of sample_cpu's phase 1: its two system calls in one timing.
void BM_DisableAndRead(benchmark::State& state) { time_leader_read(state, Stop::kTimed); }
BENCHMARK(BM_DisableAndRead)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  return benchfloor::RunWithRatios(
      argc, argv,
      {
          {"sample_cpu phase 1 / (disable ioctl + read(), timed together)",
           {"BM_SampleCpuPhase1"},
           {"BM_DisableAndRead"},
           kGoal},
          {"sample_cpu phase 1 / (disable ioctl + stopped-group read(), timed apart)",
           {"BM_SampleCpuPhase1"},
           {"BM_DisableIoctl", "BM_StoppedGroupRead"}},
          {"sample_cpu phase 1 / one read() of the running group (no floor: one system call of two)",
           {"BM_SampleCpuPhase1"},
           {"BM_BareLeaderRead"}},
      });
}
