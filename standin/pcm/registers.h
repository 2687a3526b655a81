#pragma once

// The model-specific registers the layer uses, with their fields. A field is read and written
// with get() and put() instead of shifts and masks at the call sites.

#include <cstdint>

namespace pcm::reg {

struct Field {
  unsigned shift;
  unsigned width;
  constexpr uint64_t mask() const { return (width >= 64 ? ~uint64_t{0} : ((uint64_t{1} << width) - 1)) << shift; }
};

constexpr uint64_t get(uint64_t value, Field field) { return (value & field.mask()) >> field.shift; }
constexpr uint64_t put(uint64_t value, Field field, uint64_t v) {
  return (value & ~field.mask()) | ((v << field.shift) & field.mask());
}

// General-purpose counter i: IA32_PMC0 + i.
constexpr uint32_t IA32_PMC0 = 0xC1;

// Event select of general-purpose counter i: IA32_PERFEVTSEL0 + i.
constexpr uint32_t IA32_PERFEVTSEL0 = 0x186;
namespace perfevtsel {
constexpr Field kEventSelect{0, 8};
constexpr Field kUnitMask{8, 8};
constexpr Field kUsr{16, 1};
constexpr Field kOs{17, 1};
constexpr Field kEnable{22, 1};
}  // namespace perfevtsel

// Fixed counter 0: instructions retired.
constexpr uint32_t IA32_FIXED_CTR0 = 0x309;

constexpr uint32_t IA32_FIXED_CTR_CTRL = 0x38D;
namespace fixed_ctr_ctrl {
// Fixed counter 0's enable: bit 0 kernel mode, bit 1 user mode.
constexpr Field kCounter0Enable{0, 2};
constexpr uint64_t kKernelAndUser = 0x3;
}  // namespace fixed_ctr_ctrl

constexpr uint32_t IA32_PERF_GLOBAL_CTRL = 0x38F;
namespace perf_global_ctrl {
// Bit i enables general-purpose counter i.
constexpr Field generalCounters(unsigned count) { return Field{0, count}; }
constexpr Field kFixedCounter0{32, 1};
}  // namespace perf_global_ctrl

constexpr uint32_t MSR_RAPL_POWER_UNIT = 0x606;
namespace rapl_power_unit {
// Energy unit: 2^-ESU joules.
constexpr Field kEnergyStatusUnits{8, 5};
}  // namespace rapl_power_unit

constexpr uint32_t MSR_PKG_ENERGY_STATUS = 0x611;
namespace pkg_energy_status {
constexpr Field kEnergy{0, 32};
}  // namespace pkg_energy_status

}  // namespace pcm::reg
