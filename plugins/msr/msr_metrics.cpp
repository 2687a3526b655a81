/*
 * Runs the MSR plug-in against one process-wide counter instance, which every object shares
 * through a use count held under a mutex. Construction first switches the NMI watchdog off. Then
 * start() acquires and programs the counters, allocates per-CPU and per-socket records and takes
 * baseline readings. destroy() undoes both, and it runs from the destructor and on a failed start.
 * Each record keeps two counter states and flips between them, so every sample reports the
 * difference from the previous reading of that CPU or socket.
 */
#include "msr/msr_metrics.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace {

// The counter instance is process-wide and shared by every object of this plug-in: the last
// object that lets go of it cleans it up and deletes it.
std::mutex g_pcm_mutex;
// The number of objects holding the instance; each acquire_pcm from start() is matched by one
// release_pcm from destroy().
int g_pcm_users = 0;

pcm::PCM* acquire_pcm() {
  std::lock_guard<std::mutex> lock(g_pcm_mutex);
  ++g_pcm_users;
  return pcm::PCM::getInstance();
}

void release_pcm(pcm::PCM* instance) {
  std::lock_guard<std::mutex> lock(g_pcm_mutex);
  // Only the call that brings the count to zero cleans up and deletes; earlier calls just drop
  // their share.
  if (--g_pcm_users > 0) return;
  instance->cleanup();
  delete instance;
}

// The watchdog file reads "1\n".
std::string without_line_break(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

MetricsPlugin::Metric make_metric(const char* name, const char* normalize_by) {
  MetricsPlugin::Metric metric(name);
  metric.normalize_by = normalize_by;
  return metric;
}

// The unsigned subtraction wraps before the conversion, so a counter that went backwards gives a
// huge value, not a negative one.
double difference(uint64_t now, uint64_t before) { return static_cast<double>(now - before); }

}  // namespace

MSRPlugin::MSRPlugin() {
  try {
    nmi_watchdog = without_line_break(g_pfs.read(kNmiWatchdogPath));
    // Only an exact "1" is switched off. nmi_watchdog keeps "1" even when the write fails, so
    // destroy() writes "1" back in that case too.
    if (nmi_watchdog == "1") {
      bool written = g_pfs.write(kNmiWatchdogPath, "0");
      logger->info("NMI Watchdog: disable [{}]", written ? "success" : "failure");
    }
  } catch (const FileIOException&) {
    // From a character: GCC 12 warns falsely (-Wrestrict) on assigning a one-letter literal here.
    nmi_watchdog = std::string(1, '0');
  }
  // Whatever ends the construction from here on, the watchdog and the counters are given back.
  try {
    start();
  } catch (...) {
    destroy();
    throw;
  }
}

void MSRPlugin::start() {
  // pcm is set before any check can throw, so the destroy() in the constructor's catch gives back
  // this share.
  pcm = acquire_pcm();
  if (!pcm->good()) throw PluginException(kNotGoodText);
  // Resetting first would take the counters from whoever uses them and hide that they were busy.
  if (pcm->pmuBusy()) throw PluginException(kPmuBusyText);
  pcm->resetPMU();
  // The count is clamped to 0..kMaxEvents so it never exceeds kEventSelects or the d array in
  // sample_cpu.
  const int32_t events = std::clamp(pcm->getMaxCustomCoreEvents(), 0, kMaxEvents);
  logger->info("MSR: program {} custom events", events);

  pcm::CustomCoreEventSetup setup;
  setup.general_counters = static_cast<uint32_t>(events);
  setup.event_selects = kEventSelects.data();
  switch (pcm->program(pcm::PCM::EXT_CUSTOM_CORE_EVENTS, &setup)) {
    case pcm::PCM::Success: break;
    case pcm::PCM::MSRAccessDenied: throw PluginException(kAccessDeniedText);
    case pcm::PCM::PMUBusy: throw PluginException(kPmuBusyText);
    default: throw PluginException(kUnknownErrorText);
  }
  logger->info("MSR: detected {}. Microarch. codename {}.", pcm->getCPUBrandString(), pcm->getUArchCodename(-1));

  ProcFS proc_fs;
  const int64_t socket_count = proc_fs.get_cached_value("/proc/cpuinfo", "num_sockets");
  const long cpu_count = ::sysconf(_SC_NPROCESSORS_CONF);
  // One record per configured processor, and below one per socket; sample_cpu and sample_socket
  // index them directly by number.
  for (long cpu = 0; cpu < cpu_count; ++cpu) {
    ThreadMSRData& thread = threads.emplace_back();
    thread.metrics = {make_metric("msr.inst_retired_all", "duration"),
                      make_metric("msr.mem_uop_retired_all", "msr.inst_retired_all"),
                      make_metric("msr.ring0123_cycles", "msr.inst_retired_all"),
                      make_metric("msr.ring0_cycles_ratio", "msr.ring0123_cycles"),
                      make_metric("msr.br_inst_retired_all", "msr.inst_retired_all")};
  }
  for (int64_t socket = 0; socket < socket_count; ++socket)
    sockets.emplace_back().metrics = {make_metric("msr.energy", "msr.inst_retired_all")};

  // The first sample reports what happened since now, not the counts since boot.
  for (size_t cpu = 0; cpu < threads.size(); ++cpu)
    threads[cpu].counter_states[threads[cpu].previous_state] = pcm::getCoreCounterState(static_cast<uint32_t>(cpu));
  for (size_t socket = 0; socket < sockets.size(); ++socket)
    sockets[socket].counter_states[sockets[socket].previous_state] = read_socket(static_cast<unsigned int>(socket));
}

MSRPlugin::~MSRPlugin() { destroy(); }

void MSRPlugin::destroy() {
  if (pcm != nullptr) {
    release_pcm(pcm);
    pcm = nullptr;
  }
  if (nmi_watchdog == "1") {
    nmi_watchdog = "0";  // given back once
    // Nothing may leave a destructor; the result of the write is not looked at.
    try {
      logger->info("NMI Watchdog: enable");
    } catch (...) {
    }
    try {
      g_pfs.write(kNmiWatchdogPath, "1");
    } catch (...) {
    }
  }
}

void MSRPlugin::sample_cpu(MetricsPluginData* data, unsigned int cpu, int) {
  plugin_assert(
      cpu < threads.size(), kSource, kUnallocatedCpuLine,
      concat_text("MSR: attempt to sample unallocated CPU slot: ", cpu, " (available: ", threads.size(), ")"));
  ThreadMSRData& thread = threads[cpu];
  // After start() current is 0 and previous is 1, so the first sample subtracts the baseline in
  // slot 1; the swap below then makes slot 0 the next baseline.
  thread.counter_states[thread.current_state] = pcm::getCoreCounterState(cpu);
  const pcm::CoreCounterState& now = thread.counter_states[thread.current_state];
  const pcm::CoreCounterState& before = thread.counter_states[thread.previous_state];

  const uint64_t instructions = now.instructionsRetired() - before.instructionsRetired();
  // A wrapped difference above kMaxInstructionDifference is skipped, and msr.inst_retired_all then
  // reports nothing for that sample.
  if (instructions <= kMaxInstructionDifference)
    data->report_value(thread.metrics[0], static_cast<double>(instructions));

  // Events the instance did not program keep a difference of 0.
  const int32_t events = std::clamp(pcm != nullptr ? pcm->getMaxCustomCoreEvents() : 0, 0, kMaxEvents);
  std::array<double, kMaxEvents> d{};
  for (int32_t i = 0; i < events; ++i)
    d[i] =
        difference(now.customEventCount(static_cast<uint32_t>(i)), before.customEventCount(static_cast<uint32_t>(i)));
  // Ring cycles are the sum of events 1 and 2. A zero sum is reported as 1, since
  // msr.ring0_cycles_ratio is normalized by this metric.
  const double ring_cycles = d[1] + d[2];
  data->report_value(thread.metrics[1], d[0]);
  data->report_value(thread.metrics[2], ring_cycles == 0 ? 1.0 : ring_cycles);
  data->report_value(thread.metrics[3], d[1]);
  data->report_value(thread.metrics[4], d[3]);

  thread.previous_state = thread.current_state;
  thread.current_state = (thread.current_state + 1) % 2;
}

pcm::ServerUncoreCounterState MSRPlugin::read_socket(unsigned int socket) const {
  pcm::ServerUncoreCounterState state;
  if (pcm == nullptr) return state;
  if (pcm::EnergyCounter* counter = pcm->packageEnergyCounter(socket)) state.setPackageEnergy(counter->read());
  if (pcm::EnergyCounter* counter = pcm->dramEnergyCounter(socket)) state.setDramEnergy(counter->read());
  return state;
}

void MSRPlugin::sample_socket(MetricsPluginData* data, unsigned int socket, int) {
  plugin_assert(
      socket < sockets.size(), kSource, kUnallocatedSocketLine,
      concat_text("MSR: attempt to sample unallocated socket slot: ", socket, " (available: ", sockets.size(), ")"));
  SocketMSRData& record = sockets[socket];
  record.counter_states[record.current_state] = read_socket(socket);
  const pcm::ServerUncoreCounterState& now = record.counter_states[record.current_state];
  const pcm::ServerUncoreCounterState& before = record.counter_states[record.previous_state];
  // The object's own reference to the instance: it lives as long as the object.
  const double joules =
      pcm != nullptr ? difference(now.packageEnergy(), before.packageEnergy()) * pcm->getJoulesPerEnergyUnit() : -1;
  data->report_value(record.metrics[0], joules);

  record.previous_state = record.current_state;
  record.current_state = (record.current_state + 1) % 2;
}

// Every record holds the same metric names, so the first thread and the first socket name them
// all.
void MSRPlugin::for_each_metric(const std::function<void(const std::string&)>& fn) {
  if (!threads.empty())
    for (const Metric& metric : threads.front().metrics) fn(metric.name);
  if (!sockets.empty())
    for (const Metric& metric : sockets.front().metrics) fn(metric.name);
}

// Only PluginException and FileIOException are logged and turned into nullptr; any other exception
// leaves create_object.
extern "C" MetricsPlugin* create_object() {
  try {
    return new MSRPlugin();
  } catch (const PluginException& e) {
    logger->error("Performance Counter Monitor: access denied: {}", e);
  } catch (const FileIOException& e) {
    logger->error("{}", e);
  }
  return nullptr;
}
