// One sample of all eight /proc files through probe-proc (read, parse, report) against reading
// the same files into a buffer without parsing, on this machine's /proc.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine_control.h"
#include "proc/proc_metrics.h"

namespace {

// The same eight files that the plugin sample covers, opened and read again on every iteration of
// the bare benchmark.
const char* const kFiles[] = {"/proc/interrupts", "/proc/vmstat",    "/proc/net/sockstat", "/proc/net/netstat",
                              "/proc/meminfo",    "/proc/diskstats", "/proc/stat",         "/proc/net/dev"};

// Counts every value and text reported, and sums the numeric values so that DoNotOptimize has a
// result that depends on every parse.
class CountingSink : public MetricsPluginData {
 public:
  void report_value(const MetricsPlugin::Metric&, double value) override {
    ++count;
    sum += value;
  }
  void report_text(const MetricsPlugin::Metric&, const std::string&) override { ++count; }
  size_t count = 0;
  double sum = 0;
};

void BM_ProcPluginSample(benchmark::State& state) {
  engine_control::set_log_to_stderr(false);
  ProcFSPlugin plugin;
  CountingSink sink;
  for (auto _ : state) {
    plugin.sample_system(&sink, 1);
    benchmark::DoNotOptimize(sink.sum);
  }
  // Reports per sample rather than a total: 4000 reports over 10 iterations give 400.
  state.counters["values"] = static_cast<double>(sink.count) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProcPluginSample);

void BM_BareReadOfTheSameFiles(benchmark::State& state) {
  // Static, so 1 MiB stays off the stack; every read overwrites it from the start, so only the
  // byte count accumulates.
  static char buffer[1 << 20];
  size_t bytes = 0;
  for (auto _ : state) {
    for (const char* path : kFiles) {
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      // A file that cannot be opened on this machine is skipped, so it adds no bytes and no
      // failure.
      if (fd < 0) continue;
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes += static_cast<size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(buffer);
  }
  // Bytes read per iteration, the size of one pass over all eight files.
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareReadOfTheSameFiles);

}  // namespace

BENCHMARK_MAIN();
