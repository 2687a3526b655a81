// Cost of settings::Load (read, parse, record reading, key check and workload rules) on the
// full example fixture and on a large file: a valid workload with thousands of attachments
// and a large section of keys the record does not name, as a file grown by hand over years.
//
// Beside each, in the same run: its floor, the file read as the loader reads it and parsed by
// libyaml to events only (no tree, no record), and yaml-cpp's YAML::LoadFile, a general reader
// that builds a tree of the same text. The ratios to both are printed after the table.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "floor_ratio.h"
#include "settings/settings.h"
#include "utils/file.h"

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

// Reads the file and lets libyaml parse it to the end; returns the number of events, 0 on a
// failure.
size_t libyamlEvents(const std::string& path) {
  std::string text;
  if (utils::ReadSmallFile(path, text, settings::MaxSettingsFileSize)) return 0;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  size_t events = 0;
  for (bool end = false; !end;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      events = 0;
      break;
    }
    end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    ++events;
  }
  yaml_parser_delete(&parser);
  return events;
}

void libyamlLoop(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    const size_t events = libyamlEvents(path);
    if (events == 0) {
      state.SkipWithError("libyaml failed");
      break;
    }
    benchmark::DoNotOptimize(events);
  }
}

void yamlCppLoop(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    try {
      YAML::Node root = YAML::LoadFile(path);
      benchmark::DoNotOptimize(root);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

const std::string& largeFile() {
  static const TempFile file(largeSettingsText());
  return file.path();
}

void BM_LoadOkFull(benchmark::State& state) { loadLoop(state, kOkFull); }
BENCHMARK(BM_LoadOkFull)->Unit(benchmark::kMicrosecond);
void BM_LibyamlEventsOkFull(benchmark::State& state) { libyamlLoop(state, kOkFull); }
BENCHMARK(BM_LibyamlEventsOkFull)->Unit(benchmark::kMicrosecond);
void BM_YamlCppOkFull(benchmark::State& state) { yamlCppLoop(state, kOkFull); }
BENCHMARK(BM_YamlCppOkFull)->Unit(benchmark::kMicrosecond);

void BM_LoadLarge(benchmark::State& state) {
  state.counters["bytes"] = static_cast<double>(largeSettingsText().size());
  loadLoop(state, largeFile());
}
BENCHMARK(BM_LoadLarge)->Unit(benchmark::kMillisecond);
void BM_LibyamlEventsLarge(benchmark::State& state) { libyamlLoop(state, largeFile()); }
BENCHMARK(BM_LibyamlEventsLarge)->Unit(benchmark::kMillisecond);
void BM_YamlCppLarge(benchmark::State& state) { yamlCppLoop(state, largeFile()); }
BENCHMARK(BM_YamlCppLarge)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using benchfloor::Clock;
  return benchfloor::RunWithRatios(
      argc, argv,
      {
          {"Load(ok_full) / libyaml events", {"BM_LoadOkFull"}, {"BM_LibyamlEventsOkFull"}, 0, Clock::kCpu},
          {"Load(ok_full) / yaml-cpp LoadFile", {"BM_LoadOkFull"}, {"BM_YamlCppOkFull"}, 0, Clock::kCpu},
          {"Load(large) / libyaml events", {"BM_LoadLarge"}, {"BM_LibyamlEventsLarge"}, 0, Clock::kCpu},
          {"Load(large) / yaml-cpp LoadFile", {"BM_LoadLarge"}, {"BM_YamlCppLarge"}, 0, Clock::kCpu},
      });
}
