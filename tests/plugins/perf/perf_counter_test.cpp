// The perf counter group with real software events of this machine; readings the kernel cannot
// be made to give (multiplexing, overflow, a failed read) through fake readings or a
// descriptor put in the leader's place.
#include "perf/perf_counter.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "perf_workload.h"
#include "support/engine_fixture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using PerfCounterGroupTest = perf_test::PerfEventTest;
// Tests of failures that open no event.
using PerfCounterErrorTest = testsupport::EngineFixture;

// Returns what() of an exception of the given type. Any other exception type propagates. If
// nothing is thrown, the returned text makes the EXPECT_EQ failure readable.
template <typename Exception, typename Body>
std::string thrown_text(Body body) {
  try {
    body();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Puts another descriptor in the leader's place for as long as the object lives.
class LeaderReplaced {
 public:
  // dup saves the leader's real descriptor, and dup2 then puts the replacement at the leader's
  // number, so the group reads from the replacement without knowing it. The caller may close its
  // own copy of the replacement right away.
  LeaderReplaced(PerfCounterGroup& group, int replacement) : group_(group), saved_(dup(group.fds[0])) {
    dup2(replacement, group.fds[0]);
  }
  ~LeaderReplaced() {
    // Restores the saved descriptor to the leader's number, then closes the saved copy.
    dup2(saved_, group_.fds[0]);
    close(saved_);
  }

 private:
  PerfCounterGroup& group_;
  int saved_;
};

// The cases give 60% of the open-file limit divided by the CPU count, truncated and capped at 32.
// For example, 1024 files on 8 CPUs gives 1024 × 0.6 / 8 = 76.8, which the cap cuts to 32. Zero
// CPUs or a zero limit gives 0 instead of a division by zero.
TEST(PerfCounterLimits, CountersFromDescriptorLimit) {
  struct Case {
    int open_files;
    int cpus;
    uint64_t counters;
  };
  const Case cases[] = {
      {1024, 8, 32},  // 76.8, capped
      {1024, 64, 9},  // 9.6, truncated
      {100, 8, 7},    // 7.5
      {1, 1, 0},      // 0.6
      {0, 8, 0},      // getrlimit failed
      {1024, 0, 0},   // no CPU count
      {INT_MAX, 8, 32},
  };
  for (const Case& c : cases)
    EXPECT_EQ(perf_counter::counters_for(c.open_files, c.cpus), c.counters) << c.open_files << " / " << c.cpus;

  // A limit beyond the int range, RLIM_INFINITY included, must not turn into a negative count.
  EXPECT_EQ(perf_counter::open_files_from_limit(RLIM_INFINITY), INT_MAX);
  // The first value above the int range clamps to INT_MAX, just as infinity does.
  EXPECT_EQ(perf_counter::open_files_from_limit(static_cast<rlim_t>(INT_MAX) + 1), INT_MAX);
  EXPECT_EQ(perf_counter::open_files_from_limit(1024), 1024);
  // Even with 4096 CPUs, INT_MAX × 0.6 / 4096 is about 314,572, which the cap brings down to 32.
  EXPECT_EQ(perf_counter::counters_for(perf_counter::open_files_from_limit(RLIM_INFINITY), 4096), 32u);
}

// The soft limit is lowered so that max_open_files must read the process limit. It is restored
// right after the reads so the rest of the test run keeps the original limit.
TEST(PerfCounterLimits, ReadsTheProcessSoftLimit) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const int open_files = max_open_files();
  const uint64_t counters = max_counters();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(open_files, 100);
  EXPECT_EQ(counters, perf_counter::counters_for(100, get_nprocs_conf()));
}

// Scaling between two readings, in both orders of the alternating buffers.
TEST(PerfCounterScaling, FakeReadingPairs) {
  struct Point {
    uint64_t enabled, running, value;
  };
  struct Case {
    const char* name;
    Point before, now;
    double factor;
    double counter;
    bool overcommitted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const uint64_t big = uint64_t{1} << 63;
  const Case cases[] = {
      {"ran the whole time", {0, 0, 0}, {100, 100, 50}, 1.0, 50, false},
      {"ran half the time", {0, 0, 0}, {100, 50, 50}, 2.0, 100, true},
      {"later interval", {100, 100, 40}, {400, 250, 100}, 2.0, 120, true},
      {"not enabled in between", {100, 40, 10}, {100, 40, 10}, 1.0, 0, false},
      {"enabled but never ran", {0, 0, 0}, {100, 0, 0}, nan, nan, true},
      {"counts beyond 2^63", {0, 0, big}, {10, 10, big + 10}, 1.0, 10, false},
  };
  for (const Case& c : cases) {
    // Both values of current are tried, so the readings are found by index and not by a fixed
    // buffer.
    for (uint64_t current : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", current " + std::to_string(current));
      PerfCounterGroup group(0, -1);
      group.count = 1;  // descriptor -1: nothing to close
      group.current = current;
      PerfCounterGroup::Reading& now = group.buffers[current];
      PerfCounterGroup::Reading& before = group.buffers[current ^ 1];
      before.nr = now.nr = 1;
      before.time_enabled = c.before.enabled;
      before.time_running = c.before.running;
      before.entries[0].value = c.before.value;
      now.time_enabled = c.now.enabled;
      now.time_running = c.now.running;
      now.entries[0].value = c.now.value;
      if (std::isnan(c.factor)) {
        EXPECT_TRUE(std::isnan(group.overcommit_factor()));
        EXPECT_TRUE(std::isnan(group.counter_by_index(0)));
      } else {
        EXPECT_EQ(group.overcommit_factor(), c.factor);
        EXPECT_EQ(group.counter_by_index(0), c.counter);
      }
      EXPECT_EQ(group.overcommitted(), c.overcommitted);
      // Indexes at or beyond count give 0 instead of reading stale entries.
      EXPECT_EQ(group.counter_by_index(1), 0.0);  // beyond count
      EXPECT_EQ(group.counter_by_index(32), 0.0);
    }
  }
}

TEST_F(PerfCounterGroupTest, CountsTheWorkOfAWindow) {
  perf_test::PinnedToCpu pinned;  // the ping-pong child shares the CPU, so every trip switches
  PerfCounterGroup group(0, -1);
  // Counter indexes follow the order of adding: page faults are 0 and context switches are 1.
  group.add_sw_counter(PERF_COUNT_SW_PAGE_FAULTS);
  group.add_sw_counter(PERF_COUNT_SW_CONTEXT_SWITCHES);
  ASSERT_EQ(group.size(), 2u);

  constexpr size_t kPages = 2000;
  group.enable();
  perf_test::touch_fresh_pages(kPages);
  group.disable();
  group.load();  // against the all-zero reading: everything since the events were added
  // Each fresh page should fault at least once, with some allowance for extra faults.
  EXPECT_GE(group.counter_by_index(0), kPages);
  EXPECT_LT(group.counter_by_index(0), kPages * 3 / 2);
  // The two software events ran the whole time they were enabled.
  EXPECT_EQ(group.overcommit_factor(), 1.0);

  constexpr int kRounds = 200;
  group.enable();
  ASSERT_TRUE(perf_test::pipe_ping_pong(kRounds));
  group.disable();
  // This load differences against the previous load, not against zero.
  group.load();
  EXPECT_GE(group.counter_by_index(1), kRounds);

  // Nothing counts while the group is disabled; time_enabled stands still, the factor is 1.
  group.load();
  // Both deltas are zero, which gives factor 1 by the zero-over-zero rule.
  EXPECT_EQ(group.overcommit_factor(), 1.0);
  EXPECT_EQ(group.counter_by_index(0), 0.0);
  EXPECT_EQ(group.counter_by_index(1), 0.0);
  EXPECT_TRUE(error_logs().empty());
}

TEST_F(PerfCounterGroupTest, ThirtyThirdEventIsDroppedSilently) {
  PerfCounterGroup group(0, -1);
  // The 33rd add is dropped with no error, and the kernel's reading reports 32 entries.
  for (int i = 0; i < 33; ++i) group.add_sw_counter(PERF_COUNT_SW_CPU_CLOCK);
  EXPECT_EQ(group.size(), 32u);
  group.enable();
  group.disable();
  group.load();
  EXPECT_EQ(group.buffers[group.current].nr, 32u);
  EXPECT_TRUE(error_logs().empty());
}

// Each open failure throws with the event's type, its number and the system error text, logs it
// once at level 4, and leaves the group's size unchanged.
TEST_F(PerfCounterGroupTest, OpenFailuresNameTheEventAndTheReason) {
  struct Case {
    const char* name;
    int pid;
    int cpu;
    uint32_t type;
    uint64_t config;
    std::string text;
  };
  const Case cases[] = {
      {"event the kernel lacks", 0, -1, PERF_TYPE_SOFTWARE, 999,
       "perf: could not open perf. event [SW] 999: No such file or directory"},
      {"process that does not exist", INT_MAX, -1, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS,
       "perf: could not open perf. event [SW] 2: No such process"},
      {"CPU that does not exist", -1, 1 << 20, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS,
       "perf: could not open perf. event [SW] 2: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the logs makes count_logged see only this case's lines.
    engine_control::clear_captured_logs();
    PerfCounterGroup group(c.pid, c.cpu);
    if (c.pid == 0) group.add_sw_counter(PERF_COUNT_SW_CPU_CLOCK);  // a leader to keep
    const uint64_t before = group.size();
    EXPECT_EQ(thrown_text<PerfCounterGroupException>([&] { group.add_counter(c.type, c.config); }), c.text);
    EXPECT_EQ(group.size(), before);
    EXPECT_EQ(count_logged(4, c.text), 1);
  }
}

// pid −1 on CPU 0 counts every process on that CPU, which an unprivileged process is refused. The
// first handler must not catch the permission exception; if it were derived from
// PerfCounterGroupException, the returned text would not match.
TEST_F(PerfCounterErrorTest, PermissionRefusalCarriesTheParanoidHint) {
  if (std::string why = perf_test::unprivileged_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  const std::string text = perf_test::run_unprivileged([] {
    PerfCounterGroup group(-1, 0);
    try {
      group.add_sw_counter(PERF_COUNT_SW_PAGE_FAULTS);
    } catch (const PerfCounterGroupException&) {
      return std::string("caught as PerfCounterGroupException");
    } catch (const PerfCounterGroupPermissionException& e) {
      return std::string(e.what()) + (group.size() == 0 ? "" : " (group changed)");
    }
    return std::string("opened");
  });
  EXPECT_EQ(text,
            "perf: could not open perf. event [SW] 2: Permission denied. Acquire permissions or relax "
            "'kernel.perf_event_paranoid' settings, run: sudo sysctl -w kernel.perf_event_paranoid=-1");
}

// A failed read must leave the last good reading current, so that the next difference still
// spans only the work since that reading.
TEST_F(PerfCounterGroupTest, FailedReadKeepsTheLastGoodReading) {
  PerfCounterGroup group(0, -1);
  group.add_sw_counter(PERF_COUNT_SW_PAGE_FAULTS);
  group.enable();
  perf_test::touch_fresh_pages(2000);
  group.load();
  // The index of the last good reading, to compare after the failed read.
  const uint64_t current = group.current;

  perf_test::touch_fresh_pages(100);
  {
    // A write-only descriptor makes read fail with EBADF.
    const int write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
    LeaderReplaced replaced(group, write_only);
    close(write_only);
    EXPECT_EQ(thrown_text<RuntimeErrorException>([&] { group.load(); }),
              "Could not read perf. counter: Bad file descriptor");
  }
  // The failed load did not flip current.
  EXPECT_EQ(group.current, current);
  EXPECT_EQ(count_logged(4, "Could not read perf. counter: Bad file descriptor"), 1);

  // The difference now starts at the 2000-page reading, so it holds about the 100 later pages.
  group.load();
  EXPECT_GE(group.counter_by_index(0), 100);
  EXPECT_LT(group.counter_by_index(0), 1000);  // not the 2000 of before the good reading
}

// With no event opened there is nothing valid to read, and load fails with the EBADF text.
TEST_F(PerfCounterErrorTest, GroupWithoutEventsFailsToRead) {
  PerfCounterGroup group(0, -1);
  EXPECT_EQ(thrown_text<RuntimeErrorException>([&] { group.load(); }),
            "Could not read perf. counter: Bad file descriptor");
}

// The pipe supplies a reading that claims 3 entries to a group holding 1. load must assert rather
// than copy beyond the group.
TEST_F(PerfCounterGroupTest, ReadingOfMoreEventsThanTheGroupHoldsFailsTheAssertion) {
  PerfCounterGroup group(0, -1);
  group.add_sw_counter(PERF_COUNT_SW_PAGE_FAULTS);
  PerfCounterGroup::Reading forged{};
  forged.nr = 3;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(write(pipe_fds[1], &forged, sizeof forged), static_cast<ssize_t>(sizeof forged));
  const std::string text = "[perf_counter:164] assertion failed: perf: event buffer overflow: 3 > 1";
  {
    LeaderReplaced replaced(group, pipe_fds[0]);
    EXPECT_EQ(thrown_text<PanicException>([&] { group.load(); }), text);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // current is still the initial buffer.
  EXPECT_EQ(group.current, 0u);
  EXPECT_EQ(count_logged(4, text), 1);
}

// Opening the cgroup path fails in the constructor, which throws and logs the text once.
TEST_F(PerfCounterErrorTest, CgroupPathThatDoesNotOpen) {
  const std::string text = "perf plugin: could not open cgroup handler: No such file or directory";
  EXPECT_EQ(thrown_text<RuntimeErrorException>([] { PerfCounterGroup group("/nonexistent/cgroup", 0); }), text);
  EXPECT_EQ(count_logged(4, text), 1);
}

// The unified-hierarchy directory of this process's own cgroup; empty when there is none.
std::string own_cgroup_directory() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests for a prefix.
    if (line.rfind("0::", 0) != 0) continue;
    for (const char* mount : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      // substr(3) drops "0::", leaving the path with its leading slash.
      std::string dir = mount + line.substr(3);
      if (access((dir + "/cgroup.procs").c_str(), R_OK) == 0) return dir;
    }
  }
  return "";
}

// A cgroup group keeps the cgroup's descriptor in pid and sets the cgroup flag. Cgroup events
// count on one CPU, so the process is pinned to the CPU the group watches, so that its page faults
// are counted.
TEST_F(PerfCounterGroupTest, CgroupGroupCountsItsTasks) {
  const std::string dir = own_cgroup_directory();
  if (dir.empty()) GTEST_SKIP() << "no unified cgroup hierarchy";
  perf_test::PinnedToCpu pinned;
  int cgroup_fd = -1;
  {
    PerfCounterGroup group(dir, pinned.cpu());
    EXPECT_EQ(group.flags, static_cast<uint64_t>(PERF_FLAG_PID_CGROUP));
    cgroup_fd = group.pid;
    try {
      group.add_sw_counter(PERF_COUNT_SW_PAGE_FAULTS);
    } catch (const PerfCounterGroupException& e) {
      GTEST_SKIP() << "this kernel does not count cgroup " << dir << ": " << e.what();
    }
    group.enable();
    perf_test::touch_fresh_pages(2000);
    group.disable();
    group.load();
    EXPECT_GE(group.counter_by_index(0), 2000);
    EXPECT_GE(fcntl(cgroup_fd, F_GETFD), 0);
  }
  EXPECT_EQ(fcntl(cgroup_fd, F_GETFD), -1);  // closed with the group
}

// The probe's choices, over a group whose opens fail and whose multiplexing begins where a
// case says.
struct FakeProbeGroup {
  // fails holds the configs whose add throws. multiplexes_at is the config after whose add
  // overcommitted() turns true. tried records each config in the order it was attempted.
  std::set<uint64_t> fails;
  uint64_t multiplexes_at = UINT64_MAX;
  std::vector<uint64_t> tried;
  bool multiplexed = false;

  void add_counter(uint32_t, uint64_t config) {
    tried.push_back(config);
    if (fails.count(config) != 0) throw PerfCounterGroupException("cannot open");
    if (config == multiplexes_at) multiplexed = true;
  }
  int enable() { return 0; }
  int disable() { return 0; }
  void load() {}
  bool overcommitted() const { return multiplexed; }
};

// The probe tries candidates in order up to the limit, and a failed open still counts as a try. A
// candidate whose add makes the group overcommitted ends the probe and is not kept. In "failed
// open counts as tried", the limit of 3 tries 1, 2 and 3 and keeps 2 and 3.
TEST(PerfCounterProbe, ChoosesCandidates) {
  struct Case {
    const char* name;
    std::vector<uint64_t> candidates;
    uint64_t limit;
    std::set<uint64_t> fails;
    uint64_t multiplexes_at;
    std::vector<uint64_t> tried, kept;
  };
  const Case cases[] = {
      {"all fit", {1, 2, 3}, 32, {}, UINT64_MAX, {1, 2, 3}, {1, 2, 3}},
      {"failed open counts as tried", {1, 2, 3, 4, 5}, 3, {1}, UINT64_MAX, {1, 2, 3}, {2, 3}},
      {"third multiplexes", {1, 2, 3, 4, 5}, 32, {}, 3, {1, 2, 3}, {1, 2}},
      {"nothing opens", {1, 2, 3}, 32, {1, 2, 3}, UINT64_MAX, {1, 2, 3}, {}},
      {"limit 0", {1, 2, 3}, 0, {}, UINT64_MAX, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbeGroup group;
    group.fails = c.fails;
    group.multiplexes_at = c.multiplexes_at;
    int runs = 0;
    auto kept = perf_counter::probe(group, PERF_TYPE_HARDWARE, c.candidates, c.limit, [&](FakeProbeGroup&) { ++runs; });
    EXPECT_THAT(group.tried, ElementsAreArray(c.tried));
    EXPECT_THAT(kept, ElementsAreArray(c.kept));
    // The callback runs once per successful add, including the add that then multiplexes.
    EXPECT_EQ(runs, static_cast<int>(c.tried.size() - c.fails.size()));
  }
}

// A permission refusal leaves the probe at once instead of counting as a failed candidate.
TEST(PerfCounterProbe, PermissionRefusalLeavesTheProbe) {
  struct RefusingGroup : FakeProbeGroup {
    void add_counter(uint32_t, uint64_t) { throw PerfCounterGroupPermissionException("refused"); }
  } group;
  EXPECT_THROW(perf_counter::probe(group, PERF_TYPE_HARDWARE, {1, 2}, 32, [](RefusingGroup&) {}),
               PerfCounterGroupPermissionException);
}

TEST_F(PerfCounterGroupTest, ProbeWithRealEvents) {
  // Software events open on every machine: the first candidate does not exist, the limit of
  // three leaves the fourth and fifth untried.
  EXPECT_THAT(PerfCounterGroup::available_counters(PERF_TYPE_SOFTWARE, {999, 2, 3, 4, 7}, 3), ElementsAre(2, 3));
  // The missing candidate is still logged once at level 4.
  EXPECT_EQ(count_logged(4, "perf: could not open perf. event [SW] 999: No such file or directory"), 1);
}

}  // namespace
