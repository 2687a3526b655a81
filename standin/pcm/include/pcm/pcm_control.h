#pragma once

// Test control of the counter layer: where it finds its files and what CPUID answers. The
// plug-in never uses it. Both settings apply to instances created afterwards.

#include <cstdint>
#include <functional>
#include <string>

#include "pcm/pcm.h"

namespace pcm_control {

// Directory prefixed to every path the layer opens (dev/cpu/<n>/msr,
// sys/devices/system/cpu/...); "" (the default): the real files.
PCM_API void set_root(const std::string& root);
PCM_API std::string root();

struct CpuidRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
using Cpuid = std::function<CpuidRegisters(uint32_t leaf, uint32_t subleaf)>;
// Replaces the CPUID instruction (a processor this machine does not have); empty: the
// instruction again.
PCM_API void set_cpuid(Cpuid cpuid);

// Both back to their defaults.
PCM_API void reset();

}  // namespace pcm_control
