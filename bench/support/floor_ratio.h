// Prints, after the usual table, the time of a benchmark as a multiple of its floor: the least
// the same work can cost, measured by other benchmarks of the same run. A figure compared with
// a floor measured at another time, or on another load, says little on a shared machine.
//
// Each benchmark's time is its median over repetitions (--benchmark_repetitions), or its one
// run. A ratio is printed only when every benchmark it names ran without error.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace benchfloor {

enum class Clock { kReal, kCpu };

struct Ratio {
  std::string what;                // the line's text, e.g. "request/reply / raw nats.c request/reply"
  std::vector<std::string> cost;   // benchmarks whose times add up to what is measured
  std::vector<std::string> floor;  // benchmarks whose times add up to the floor
  double goal_at_most = 0;         // 0: no goal
  Clock clock = Clock::kReal;      // CPU time for work that runs on the calling thread alone
};

class FloorReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal; counters as columns.
  explicit FloorReporter(std::vector<Ratio> ratios)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      const Seconds s{run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
      if (run.run_type == Run::RT_Iteration) {
        iterations_[name].push_back(s);
      } else if (run.aggregate_name == "median") {
        medians_[name] = s;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    for (const Ratio& r : ratios_) {
      double cost = 0, floor = 0;
      if (!Sum(r.cost, r.clock, &cost) || !Sum(r.floor, r.clock, &floor) || floor <= 0) continue;
      const double ratio = cost / floor;
      out << r.what << " = " << Fixed(ratio) << " (" << (r.clock == Clock::kReal ? "real" : "CPU")
          << " time: " << Text(cost) << " against " << Text(floor) << ")";
      if (r.goal_at_most > 0)
        out << "; goal: at most " << Fixed(r.goal_at_most) << ", " << (ratio <= r.goal_at_most ? "met" : "missed");
      out << "\n";
    }
    out.flush();
  }

 private:
  struct Seconds {
    double real = 0, cpu = 0;
  };

  bool Sum(const std::vector<std::string>& names, Clock clock, double* total) const {
    for (const std::string& name : names) {
      Seconds s;
      if (auto m = medians_.find(name); m != medians_.end()) {
        s = m->second;
      } else if (auto it = iterations_.find(name); it != iterations_.end()) {
        s = Median(it->second);
      } else {
        return false;
      }
      *total += clock == Clock::kReal ? s.real : s.cpu;
    }
    return true;
  }

  static Seconds Median(std::vector<Seconds> all) {
    auto middle = [&](auto field) {
      std::vector<double> v;
      for (const Seconds& s : all) v.push_back(s.*field);
      std::sort(v.begin(), v.end());
      return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    return {middle(&Seconds::real), middle(&Seconds::cpu)};
  }

  static std::string Fixed(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
  }

  // Four digits in the largest unit that keeps the number at 1 or more.
  static std::string Text(double seconds) {
    double value = seconds * 1e9;
    const char* unit = "ns";
    if (seconds >= 1) {
      value = seconds, unit = "s";
    } else if (seconds >= 1e-3) {
      value = seconds * 1e3, unit = "ms";
    } else if (seconds >= 1e-6) {
      value = seconds * 1e6, unit = "us";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g %s", value, unit);
    return buf;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, std::vector<Seconds>> iterations_;
  std::map<std::string, Seconds> medians_;
};

// The whole main() of a benchmark program with nothing to set up: the benchmarks named on the
// command line, then the ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FloorReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchfloor
