#pragma once

// A group of up to 32 Linux perf events opened together, so that one ioctl starts or stops
// them all and one read gives all their counts over exactly the same periods. The group keeps
// its last two readings; a counter is the difference between them, scaled up when the kernel
// had to multiplex the group on the processor's counters.
//
// Calling order: construct, add events (the first becomes the leader), then any number of
// cycles of enable, disable, load and counter_by_index. A group takes no lock: its operations
// must not overlap. Groups share nothing with each other.

#include <linux/perf_event.h>

#include <sys/resource.h>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/engine.h"

// An event failed to open for any reason but a lack of permission.
class PerfCounterGroupException : public RuntimeException {
 public:
  using RuntimeException::RuntimeException;
  ~PerfCounterGroupException() override;
};

// An event failed to open for lack of permission (EACCES). Not a PerfCounterGroupException:
// a handler of the one does not catch the other.
class PerfCounterGroupPermissionException : public RuntimeException {
 public:
  using RuntimeException::RuntimeException;
  ~PerfCounterGroupPermissionException() override;
};

namespace perf_counter {

// Source name and lines of the assertions.
inline constexpr const char* kSource = "perf_counter";
inline constexpr int kBufferOverflowLine = 164;

inline constexpr uint64_t kMaxEvents = 32;
inline constexpr uint32_t kAttrSize = 112;
inline constexpr uint64_t kReadFormat =
    PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID | PERF_FORMAT_GROUP;

// The soft descriptor limit as an open-file count: a limit beyond the int range (RLIM_INFINITY
// included) counts as INT_MAX, so that it never turns negative.
int open_files_from_limit(rlim_t soft_limit);
// How many hardware events each of cpus CPUs may open with open_files descriptors:
// open_files / cpus * 0.6, truncated, at most 32; 0 when either is not positive.
uint64_t counters_for(int open_files, int cpus);

}  // namespace perf_counter

// The perf_event_open system call, its result unchanged.
long perf_event_open(struct perf_event_attr* attr, int pid, int cpu, int group_fd, unsigned long flags);
// The soft limit of RLIMIT_NOFILE (clamped to INT_MAX); 0 when getrlimit fails.
int max_open_files();
// Hardware events per CPU that the descriptor limit allows: counters_for(max_open_files(),
// get_nprocs_conf()).
uint64_t max_counters();

class PerfCounterGroup {
 public:
  // One group reading in the kernel's group read format for kReadFormat: 536 bytes.
  struct Reading {
    uint64_t nr;
    uint64_t time_enabled;
    uint64_t time_running;
    struct Entry {
      uint64_t value;
      uint64_t id;
    } entries[perf_counter::kMaxEvents];
  };
  static_assert(sizeof(Reading) == 536);

  // An empty group for that pid (-1 every process, 0 the calling thread) and CPU (-1 any).
  PerfCounterGroup(int pid, int cpu);
  // An empty group counting the tasks of the cgroup at path on cpu. A path that does not open
  // is the error "perf plugin: could not open cgroup handler: <strerror>".
  PerfCounterGroup(const std::string& cgroup_path, int cpu);
  ~PerfCounterGroup();
  PerfCounterGroup(const PerfCounterGroup&) = delete;
  PerfCounterGroup& operator=(const PerfCounterGroup&) = delete;

  // Add an event of type PERF_TYPE_HARDWARE or PERF_TYPE_SOFTWARE. Events beyond the 32nd are
  // dropped silently. A failed open is logged at error level and raises
  // PerfCounterGroupPermissionException (EACCES) or PerfCounterGroupException; the group is
  // then unchanged.
  void add_hw_counter(uint64_t config);
  void add_sw_counter(uint64_t config);
  void add_counter(uint32_t type, uint64_t config);

  // Start or stop the whole group; the ioctl result, which callers ignore.
  int enable();
  int disable();
  // Read the group into the other reading, which becomes the current one once the read has
  // succeeded. A failed read is the error "Could not read perf. counter: <strerror>"; a
  // reading of more events than the group holds fails the assertion perf_counter:164. Either
  // way the last good reading stays current, so the next difference is still sound.
  void load();

  uint64_t size() const { return count; }
  // time_enabled over time_running between the last two readings: 1.0 when time_enabled did
  // not move; NaN when it moved but time_running did not (the events never ran, so there is
  // no measurement to scale).
  double overcommit_factor() const;
  // The events ran for less time than they were enabled (also when they never ran).
  bool overcommitted() const;
  // Event index's count between the last two readings times overcommit_factor(); 0.0 for an
  // index that is not below size().
  double counter_by_index(uint64_t index) const;

  // Of the candidate hardware configs, the ones the processor counts together without
  // multiplexing: at most limit candidates are tried (one that does not open counts as tried
  // and is skipped), each added to one probe group of the calling thread, which is then run
  // for 10 ms; probing stops at the first candidate that makes the group multiplexed.
  // PerfCounterGroupPermissionException leaves the probe.
  static std::vector<uint64_t> available_hw_counters(const std::vector<uint64_t>& candidates, uint64_t limit);
  // The same for events of any type (the software type lets the probe run where no hardware
  // counter exists).
  static std::vector<uint64_t> available_counters(uint32_t type, const std::vector<uint64_t>& candidates,
                                                  uint64_t limit);

  // Fields in the order of the group's record. Unused descriptors are -1, so that a read of
  // a group without events fails instead of reading descriptor 0.
  int32_t fds[perf_counter::kMaxEvents];
  uint64_t count = 0;
  Reading buffers[2] = {};
  uint64_t current = 0;
  uint64_t flags = 0;
  int32_t pid;
  int32_t cpu;
};

namespace perf_counter {

// The probe loop over any group type with add_counter, enable, disable, load and
// overcommitted (PerfCounterGroup in the product); run(group) lets the events count between
// enable and disable.
template <typename Group, typename Run>
std::vector<uint64_t> probe(Group& group, uint32_t type, const std::vector<uint64_t>& candidates, uint64_t limit,
                            Run run) {
  std::vector<uint64_t> kept;
  uint64_t tried = 0;
  for (uint64_t config : candidates) {
    if (tried == limit) break;
    ++tried;
    try {
      group.add_counter(type, config);
    } catch (const PerfCounterGroupException&) {
      continue;
    }
    group.enable();
    run(group);
    group.disable();
    group.load();
    if (group.overcommitted()) break;
    kept.push_back(config);
  }
  return kept;
}

// Sleeps for 10 ms, resuming with the remaining time when a signal interrupts the sleep.
void sleep_10ms();

}  // namespace perf_counter
