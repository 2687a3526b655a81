/*
 * Opens and reads Linux perf event groups through the raw system call, and works out how many
 * events the descriptor limit allows per CPU. add_counter makes the first event the leader and
 * joins later events to it. enable, disable and load all act on the leader's descriptor for the
 * whole group. load alternates between two reading buffers, so counter_by_index can take their
 * difference and scale it by overcommit_factor. Finding which hardware events fit together is
 * delegated to perf_counter::probe, which runs each trial for 10 ms.
 */
#include "perf/perf_counter.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "sdk/metrics_plugin.h"

PerfCounterGroupException::~PerfCounterGroupException() = default;
PerfCounterGroupPermissionException::~PerfCounterGroupPermissionException() = default;

namespace perf_counter {

// RLIM_INFINITY and any other limit above INT_MAX become INT_MAX, so counters_for never receives a
// negative file count.
int open_files_from_limit(rlim_t soft_limit) {
  if (soft_limit > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(soft_limit);
}

// Takes 60% of each CPU's share of descriptors. For example, 1024 files on 8 CPUs allow 76.8,
// capped to 32; 256 files on 16 CPUs allow 9.6, truncated to 9.
uint64_t counters_for(int open_files, int cpus) {
  if (open_files <= 0 || cpus <= 0) return 0;
  double allowed = static_cast<double>(open_files) / static_cast<double>(cpus) * 0.6;
  if (allowed >= static_cast<double>(kMaxEvents)) return kMaxEvents;
  return static_cast<uint64_t>(allowed);
}

void sleep_10ms() {
  // nanosleep writes the unslept time back into remaining, so each retry after EINTR sleeps only
  // what is left. Any other failure ends the wait early.
  struct timespec remaining = {0, 10000000};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace perf_counter

long perf_event_open(struct perf_event_attr* attr, int pid, int cpu, int group_fd, unsigned long flags) {
  return ::syscall(SYS_perf_event_open, attr, pid, cpu, group_fd, flags);
}

int max_open_files() {
  struct rlimit limit;
  // A failed getrlimit gives 0, which counters_for turns into 0 allowed events.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return perf_counter::open_files_from_limit(limit.rlim_cur);
}

uint64_t max_counters() { return perf_counter::counters_for(max_open_files(), ::get_nprocs_conf()); }

PerfCounterGroup::PerfCounterGroup(int pid_arg, int cpu_arg) : pid(pid_arg), cpu(cpu_arg) {
  for (auto& fd : fds) fd = -1;
}

PerfCounterGroup::PerfCounterGroup(const std::string& cgroup_path, int cpu_arg) : PerfCounterGroup(-1, cpu_arg) {
  // With PERF_FLAG_PID_CGROUP the kernel expects a cgroup directory descriptor in the pid
  // argument. The open descriptor is therefore stored in pid, and the destructor closes it.
  int fd = ::open(cgroup_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) plugin_error(std::string("perf plugin: could not open cgroup handler: ") + std::strerror(errno));
  pid = fd;
  flags = PERF_FLAG_PID_CGROUP;
}

PerfCounterGroup::~PerfCounterGroup() {
  // Only the count descriptors actually opened are closed. pid is closed only when it holds the
  // cgroup descriptor, never when it holds a process id.
  for (uint64_t i = 0; i < count; ++i) ::close(fds[i]);
  if (flags & PERF_FLAG_PID_CGROUP) ::close(pid);
}

void PerfCounterGroup::add_hw_counter(uint64_t config) { add_counter(PERF_TYPE_HARDWARE, config); }

void PerfCounterGroup::add_sw_counter(uint64_t config) { add_counter(PERF_TYPE_SOFTWARE, config); }

void PerfCounterGroup::add_counter(uint32_t type, uint64_t config) {
  // A full group ignores further events without an error, so callers must compare size() with the
  // number of events they added.
  if (count == perf_counter::kMaxEvents) return;

  struct perf_event_attr attr;
  // Fields not set below stay zero, so the event only counts and excludes nothing.
  std::memset(&attr, 0, sizeof attr);
  attr.type = type;
  attr.size = perf_counter::kAttrSize;
  attr.config = config;
  // With the group read format, one read of the leader returns every member's value plus the
  // enabled and running times, all in one Reading.
  attr.read_format = perf_counter::kReadFormat;
  // Only the leader starts disabled; the others count whenever it does.
  attr.disabled = count == 0 ? 1 : 0;

  // Descriptors must not leak into the engine's child processes.
  long fd = perf_event_open(&attr, pid, cpu, count == 0 ? -1 : fds[0],
                            static_cast<unsigned long>(flags) | PERF_FLAG_FD_CLOEXEC);
  // errno is saved first because building and logging the message may change it.
  if (fd < 0) {
    int error = errno;
    std::string message =
        concat_text("perf: could not open perf. event ", type == PERF_TYPE_HARDWARE ? "[HW] " : "[SW] ", config, ": ",
                    std::strerror(error));
    if (error == EACCES) {
      message += ". Acquire permissions or relax 'kernel.perf_event_paranoid' settings";
      message += ", run: sudo sysctl -w kernel.perf_event_paranoid=-1";
      logger->error(message);
      throw PerfCounterGroupPermissionException(message);
    }
    logger->error(message);
    throw PerfCounterGroupException(message);
  }
  ::ioctl(static_cast<int>(fd), PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
  // The new event's index is the count before this call; counter_by_index uses that same index,
  // matching the group's read order.
  fds[count++] = static_cast<int32_t>(fd);
}

// Both act through the leader with PERF_IOC_FLAG_GROUP, so all events start and stop together. On
// an empty group fds[0] is -1 and the ioctl fails.
int PerfCounterGroup::enable() { return ::ioctl(fds[0], PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP); }

int PerfCounterGroup::disable() { return ::ioctl(fds[0], PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP); }

void PerfCounterGroup::load() {
  // The two buffers alternate. With current 0 the read fills buffers[1], and after a successful
  // read current becomes 1, so counter_by_index subtracts buffers[0] from buffers[1].
  const uint64_t next = current ^ 1;
  if (::read(fds[0], &buffers[next], sizeof(Reading)) < 0)
    plugin_error(std::string("Could not read perf. counter: ") + std::strerror(errno));
  const uint64_t nr = buffers[next].nr;
  if (nr > count)
    plugin_assert_failed(perf_counter::kSource, perf_counter::kBufferOverflowLine,
                         concat_text("perf: event buffer overflow: ", nr, " > ", count));
  // Only a good reading becomes current: a failed read leaves the pair of readings as it was.
  current = next;
}

double PerfCounterGroup::overcommit_factor() const {
  const Reading& now = buffers[current];
  const Reading& before = buffers[current ^ 1];
  // Worked example: if enabled moved by 10 ms and running by 5 ms, the group ran for half the
  // window and counts are doubled (factor 2.0).
  const auto enabled = static_cast<double>(now.time_enabled - before.time_enabled);
  const auto running = static_cast<double>(now.time_running - before.time_running);
  if (enabled == 0) return 1.0;
  if (running == 0) return std::numeric_limits<double>::quiet_NaN();
  return enabled / running;
}

bool PerfCounterGroup::overcommitted() const {
  const double factor = overcommit_factor();
  // NaN compares false with everything, so it needs its own test to count as overcommitted.
  return factor > 1.0 || std::isnan(factor);
}

double PerfCounterGroup::counter_by_index(uint64_t index) const {
  if (index >= count) return 0.0;
  // The raw counts are subtracted as unsigned integers, then scaled. A delta of 1000 with factor
  // 2.0 gives 2000.0, and a NaN factor passes through to the result.
  const uint64_t delta = buffers[current].entries[index].value - buffers[current ^ 1].entries[index].value;
  return static_cast<double>(delta) * overcommit_factor();
}

std::vector<uint64_t> PerfCounterGroup::available_hw_counters(const std::vector<uint64_t>& candidates, uint64_t limit) {
  return available_counters(PERF_TYPE_HARDWARE, candidates, limit);
}

std::vector<uint64_t> PerfCounterGroup::available_counters(uint32_t type, const std::vector<uint64_t>& candidates,
                                                           uint64_t limit) {
  // The probe group uses pid 0 and CPU -1, so it counts the calling thread on any CPU. The group
  // and its descriptors are released when this returns.
  PerfCounterGroup group(0, -1);
  // The lambda makes the probe count for 10 ms between enable and disable.
  return perf_counter::probe(group, type, candidates, limit, [](PerfCounterGroup&) { perf_counter::sleep_10ms(); });
}
