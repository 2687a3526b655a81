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

// Exactly the memory the map needs (rounded to the alignment), on the heap, so that a write
// past it is a heap overflow the address sanitizer reports.
constexpr size_t kAlign = 512;
constexpr size_t kMemory = 7680;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool dts = (data[0] & 1) != 0;
  void* memory = std::aligned_alloc(kAlign, kMemory);
  if (memory == nullptr) std::abort();
  std::memset(memory, 0, kMemory);
  pvtc_config_t cfg = {
      dts ? 1u : 0u, 5000, 0, kMemory, &__pvtc_sim_transport, dts ? &kDtsController : &kPluginController, memory};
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
