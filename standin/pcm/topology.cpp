/*
 * Builds the Topology by scanning the cpu<N> directories under the root's sysfs CPU folder. It
 * keeps the online ones with their physical package id, sorts them by CPU number, and renumbers
 * package ids into dense socket indices. A missing or unreadable folder yields an empty topology
 * with zero sockets.
 */
#include "topology.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace pcm {

namespace {

// The first integer of a small sysfs file, or fallback.
long read_number(const std::filesystem::path& path, long fallback) {
  std::ifstream in(path);
  long value;
  // A missing, unreadable or non-numeric file gives fallback.
  if (!(in >> value)) return fallback;
  return value;
}

bool cpu_number(const std::string& name, uint32_t& cpu) {
  // Accepts "cpu" followed by one to nine digits, so names such as cpufreq are skipped and the
  // value fits in 32 bits.
  if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0 || name.size() > 3 + 9) return false;
  uint32_t n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    n = n * 10 + static_cast<uint32_t>(name[i] - '0');
  }
  cpu = n;
  return true;
}

}  // namespace

Topology read_topology(const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(root + "/sys/devices/system/cpu");
  std::vector<std::pair<uint32_t, long>> cpus;  // cpu, package id
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    uint32_t cpu = 0;
    if (!cpu_number(entry.path().filename().string(), cpu) || !entry.is_directory(ec)) continue;
    // A missing online file counts as online through the fallback 1.
    if (read_number(entry.path() / "online", 1) != 1) continue;
    long package = read_number(entry.path() / "topology" / "physical_package_id", 0);
    cpus.emplace_back(cpu, package < 0 ? 0 : package);
  }
  std::sort(cpus.begin(), cpus.end());

  std::map<long, uint32_t> socket_of_package;
  for (const auto& [cpu, package] : cpus) socket_of_package.emplace(package, 0);
  uint32_t index = 0;
  // The map is ordered by package id, so ids 0 and 3 become sockets 0 and 1.
  for (auto& [package, socket] : socket_of_package) socket = index++;

  Topology topology;
  topology.sockets = index;
  topology.first_cpu_of_socket.assign(index, UINT32_MAX);
  for (const auto& [cpu, package] : cpus) {
    uint32_t socket = socket_of_package[package];
    topology.online.push_back({cpu, socket});
    // UINT32_MAX marks a socket with no CPU seen yet; each socket has at least one CPU, so none
    // remains.
    topology.first_cpu_of_socket[socket] = std::min(topology.first_cpu_of_socket[socket], cpu);
  }
  return topology;
}

}  // namespace pcm
