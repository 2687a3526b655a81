// Register accesses from a driver (or a stray caller) into the simulated controller: the
// simulator must keep to its register memory whatever is written where and whenever time
// passes. The first byte chooses the controller (the PVT plug-in's TS, PD and VM groups, or a
// DTS group alone); then 9-byte records: operation, offset and value (little-endian).
//   operation % 4: 0 and 1 write32, 2 read32, 3 wait (value % 16 ticks)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pvtc.h"

namespace {

constexpr pvtc_sim_params_t kPluginController = {
    3,      {{PVTC_SENSOR_TS, 8, 0xBB57}, {PVTC_SENSOR_PD, 24, 0xBA06}, {PVTC_SENSOR_VM, 8, 0xBC24}}, 0, 3, 8, 9938,
    nullptr};
constexpr pvtc_sim_params_t kDtsController = {
    1, {{PVTC_SENSOR_DTS, 8, 0xBD11}, {0, 0, 0}, {0, 0, 0}}, 0, 3, 8, 9938, nullptr};

// The register memory is aligned to the largest group unit, so the map does not depend on where
// the allocator puts it.
constexpr size_t kAlign = 512;

// Bytes of the register map of a controller on an aligned base: the common block, then each
// slot's common block on its unit and one block per instance (the placement the driver and the
// simulator share).
size_t MapBytes(const pvtc_sim_params_t& p) {
  size_t o = 128;
  for (uint32_t k = 0; k < p.groups; ++k) {
    const bool multi = p.slot[k].type == PVTC_SENSOR_VM || p.slot[k].type == PVTC_SENSOR_DTS;
    const size_t unit = multi ? 512 : 128;
    const size_t stride = multi ? 512 : 64;
    o = (o + unit - 1) / unit * unit + stride * (p.slot[k].instances + 1);
  }
  return o;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool dts = (data[0] & 1) != 0;
  const pvtc_sim_params_t& params = dts ? kDtsController : kPluginController;
  // Exactly the memory the map needs, on the heap, so that a write past it is a heap overflow
  // the address sanitizer reports (both maps are whole multiples of the alignment).
  const size_t bytes = (MapBytes(params) + kAlign - 1) / kAlign * kAlign;
  void* memory = std::aligned_alloc(kAlign, bytes);
  if (memory == nullptr) std::abort();
  std::memset(memory, 0, bytes);
  pvtc_config_t cfg = {dts ? 1u : 0u, 5000, 0, &__pvtc_sim_transport, &params, memory};
  pvtc_t h{};
  if (pvtc_open(&h, &cfg, nullptr) != PVTC_OK) std::abort();  // a fixed, valid controller
  const pvtc_transport_t& t = __pvtc_sim_transport;
  for (size_t at = 1; at + 9 <= size; at += 9) {
    const uint8_t op = data[at] % 4;
    const uint32_t offset = Le32(data + at + 1);
    const uint32_t value = Le32(data + at + 5);
    uint32_t read = 0;
    switch (op) {
      case 0:
      case 1: (void)t.write32(&h, offset, value); break;
      case 2: (void)t.read32(&h, offset, &read); break;
      default: (void)t.wait(&h, value % 16); break;
    }
  }
  if (pvtc_close(&h) != PVTC_OK) std::abort();
  std::free(memory);
  return 0;
}
