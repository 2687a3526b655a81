#pragma once

// What CPUID tells about the processor: vendor, family and model, brand text, and the
// architectural performance-monitoring unit.

#include <cstdint>
#include <string>

namespace pcm {

struct CpuIdentity {
  std::string vendor;             // "GenuineIntel", ...
  uint32_t family = 0;            // display family (base + extended)
  uint32_t model = 0;             // display model (extended model in the high nibble for family 6 and 15)
  std::string brand;              // without surrounding blanks; "" when the processor gives none
  uint32_t perfmon_version = 0;   // CPUID.0AH:EAX[7:0]
  uint32_t general_counters = 0;  // CPUID.0AH:EAX[15:8]
};

// Asks CPUID (or the replacement set through pcm_control::set_cpuid).
CpuIdentity read_cpu_identity();

// The micro-architecture name of a family-6 model; "unknown" for others.
std::string uarch_codename(uint32_t family, uint32_t model);

}  // namespace pcm
