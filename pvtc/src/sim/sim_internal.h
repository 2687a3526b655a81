// Internal pieces of the simulator shared by its sources: the context record, the register
// memory accessors and the operations the transport and the sensor groups call on each other.
#pragma once

#include <string.h>

#include "../pvtc_internal.h"
#include "pvtc_sim.h"

// One block of the address map: [start, end) of the register memory, served by `hooks`.
struct pvtc_sim_map_entry {
    uintptr_t start;
    uintptr_t end;  // exclusive
    uint8_t slot;
    uint8_t instances;
    const pvtc_sim_interface_t *hooks;
    uint8_t valid;
};

struct pvtc_sim_context {
    uint32_t number;  // 0 or 1: index of the sensor state of this context
    uint8_t initialised;
    pvtc_sim_params_t params;
    uintptr_t base;
    uintptr_t common[3];     // common block of each slot
    uintptr_t instance0[3];  // block of instance 0 of each slot
    uint8_t last_line;       // interrupt line after the last tick
    pvtc_sim_map_entry map[10];
};

namespace pvtc_sim {

using namespace pvtc_impl;

constexpr uint32_t kContexts = 2;
constexpr uint32_t kSlots = 3;
constexpr uint32_t kMapEntries = 10;

// Instances a slot of a type may hold: the sizes of the sensor state.
constexpr uint32_t MaxInstances(uint32_t type) { return type == PVTC_SENSOR_PD ? 24u : 8u; }

// Common block registers the simulator keeps beyond the driver's names.
constexpr uint32_t kRegIrqMaskedTsDts = 100;
constexpr uint32_t kRegIrqMaskedVm = 104;
constexpr uint32_t kRegIrqMaskedPd = 108;

// Register memory: the caller's bytes, accessed word by word.
inline uint32_t Load(uintptr_t addr) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<const void *>(addr), 4);
    return v;
}
inline void Store(uintptr_t addr, uint32_t v) { memcpy(reinterpret_cast<void *>(addr), &v, 4); }
inline void Update(uintptr_t addr, RegField f, uint32_t v) { Store(addr, f.Put(Load(addr), v)); }

inline uint32_t SlotType(const pvtc_sim_context_t *ctx, uint32_t slot) {
    return ctx->params.slot[slot].type;
}
inline uint32_t SlotInstances(const pvtc_sim_context_t *ctx, uint32_t slot) {
    return ctx->params.slot[slot].instances;
}
inline uintptr_t GroupReg(const pvtc_sim_context_t *ctx, uint32_t slot, uint32_t reg) {
    return ctx->common[slot] + reg;
}
inline uintptr_t InstanceReg(const pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,
                             uint32_t reg) {
    return ctx->instance0[slot] + static_cast<uintptr_t>(GroupStride(SlotType(ctx, slot))) * i +
           reg;
}

// A context the library handed out and that is bound now.
bool IsBound(const pvtc_sim_context_t *ctx);
// A bound context with this slot.
inline bool HasSlot(const pvtc_sim_context_t *ctx, uint32_t slot) {
    return IsBound(ctx) && slot < ctx->params.groups && slot < kSlots;
}

// Forgets the per-type SDIF countdowns: a simulator without any bound context starts afresh.
void ResetSdifCountdowns();

// The interrupt status registers of a sensor type in the common block.
struct IrqStatusRegs {
    uint32_t mask;
    uint32_t masked;
    uint32_t raw;
    RegField enable;
};
inline IrqStatusRegs IrqStatusRegsOf(uint32_t type) {
    const IrqTypeRegs r = IrqRegsOf(type);
    const uint32_t masked = type == PVTC_SENSOR_VM   ? kRegIrqMaskedVm
                            : type == PVTC_SENSOR_PD ? kRegIrqMaskedPd
                                                     : kRegIrqMaskedTsDts;
    return {r.mask, masked, r.raw, r.enable};
}

}  // namespace pvtc_sim
