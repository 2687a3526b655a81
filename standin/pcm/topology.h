#pragma once

// The CPUs of the machine and their sockets, from sysfs (sys/devices/system/cpu under a root).

#include <cstdint>
#include <string>
#include <vector>

namespace pcm {

struct CpuPlace {
  uint32_t cpu;     // CPU number (cpu<N>)
  uint32_t socket;  // socket index: physical package ids numbered from 0 in ascending order
};

struct Topology {
  std::vector<CpuPlace> online;  // in CPU-number order
  uint32_t sockets = 0;
  // The lowest-numbered online CPU of each socket.
  std::vector<uint32_t> first_cpu_of_socket;
};

// Online CPUs: every cpu<N> directory whose "online" file is missing (CPU 0 usually has none)
// or starts with "1". The socket of a CPU is its topology/physical_package_id (0 when missing
// or negative, as on some virtual machines).
Topology read_topology(const std::string& root);

}  // namespace pcm
