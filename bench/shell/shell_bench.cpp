// Cost of one shell sample: `echo 1` run in the persistent shell of the runner, through the
// plug-in's whole sampling path, and, for comparison, `/bin/sh -c 'echo 1'` started afresh
// for every sample (what a collector that forks per sample pays).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine_control.h"
#include "sdk/metrics_plugin.h"
#include "shell/shell.h"

// Passed to posix_spawn so that the child shell gets this process's environment.
extern char** environ;

namespace {

// Each benchmark calls this first, so each one starts from a reset engine state with logging to
// stderr turned off.
void quiet_engine() {
  engine_control::reset();
  engine_control::set_log_to_stderr(false);
}

void BM_PersistentShell(benchmark::State& state) {
  quiet_engine();
  // The shell is built once, outside the timed loop, so each iteration pays only for one exec in
  // the already running shell.
  Shell shell(30, 4096, "/bin/sh");
  std::string out;
  for (auto _ : state) {
    shell.exec("echo 1", out);
    if (out != "1\n") {
      state.SkipWithError("unexpected output");
      break;
    }
  }
}
BENCHMARK(BM_PersistentShell)->Unit(benchmark::kMicrosecond);

// ok becomes false for good as soon as any text report differs from "1".
class CountingSink : public MetricsPluginData {
 public:
  void report_value(const MetricsPlugin::Metric&, double) override { ++values; }
  void report_text(const MetricsPlugin::Metric&, const std::string& text) override { ok = ok && text == "1"; }
  long values = 0;
  bool ok = true;
};

void BM_PluginSample(benchmark::State& state) {
  quiet_engine();
  MetricsPlugin* plugin = create_object();
  plugin->set_metric_parameter("one", "sample_script", "echo 1");
  CountingSink sink;
  for (auto _ : state) {
    plugin->sample_system(&sink, 1);
  }
  // The output is checked only after the loop, so a wrong value is reported once the timing is
  // already done.
  if (!sink.ok) state.SkipWithError("unexpected output");
  destroy_object(plugin);
}
BENCHMARK(BM_PluginSample)->Unit(benchmark::kMicrosecond);

void BM_ShellPerSample(benchmark::State& state) {
  quiet_engine();
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("echo 1"), nullptr};
  for (auto _ : state) {
    int fds[2];
    // With O_CLOEXEC, the child keeps only the dup2 copy as its stdout. The read below therefore
    // sees end of file once the child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // waitpid also reaps the child, so no zombie is left between iterations.
    if (rc != 0 || ::waitpid(pid, nullptr, 0) != pid || out != "1\n") {
      state.SkipWithError("spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_ShellPerSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
