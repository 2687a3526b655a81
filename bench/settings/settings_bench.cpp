// Cost of settings::Load (read, parse, record reading, key check and workload rules) on the
// full example fixture and on a large file: a valid workload with thousands of attachments
// and a large section of keys the record does not name, as a file grown by hand over years.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/settings.h"

namespace {

const std::string kOkFull = std::string(KNARVEL_SOURCE_DIR) + "/tests/fixtures/settings/load/ok_full.yaml";

std::string largeSettingsText() {
  std::string t =
      "global_settings:\n"
      "  out_directory: /var/lib/knarvel\n"
      "  web_service_url: https://svc.example:8443\n"
      "stages:\n"
      "  readiness:\n"
      "    duration: 1m30s\n"
      "    min_samples: 10\n"
      "notes:\n";
  for (int i = 0; i < 4000; ++i) {
    std::string n = std::to_string(i);
    t += "  host" + n + ":\n    name: \"host-" + n + ".example\"\n    port: " + std::to_string(1000 + i) +
         "\n    tags: [a, b, 'c d']\n    comment: >\n      folded text of\n      entry " + n + "\n";
  }
  t += "workload:\n  kind: sync\n  start_command: ./start.sh\n  timeout: 10m\n  attachments:\n";
  for (int i = 0; i < 4000; ++i) t += "    - /srv/data/file" + std::to_string(i) + ".conf  # kept\n";
  return t;
}

// A temporary file that lives as long as the benchmark process.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/settings-bench-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    path_ = tmpl;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void loadLoop(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    settings::LoadResult r = settings::Load(path);
    if (r.err) {
      state.SkipWithError(r.err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_LoadOkFull(benchmark::State& state) { loadLoop(state, kOkFull); }
BENCHMARK(BM_LoadOkFull)->Unit(benchmark::kMicrosecond);

void BM_LoadLarge(benchmark::State& state) {
  static const TempFile file(largeSettingsText());
  state.counters["bytes"] = static_cast<double>(largeSettingsText().size());
  loadLoop(state, file.path());
}
BENCHMARK(BM_LoadLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
