// Internal helpers of pvtc-driver: register map constants and small inline
// operations shared by the driver's sources. Not installed, not exported.
#pragma once

#include "pvtc.h"

#include <stdint.h>

namespace pvtc_impl {

// Common block registers.
constexpr uint32_t kRegIpId = 0;
constexpr uint32_t kRegIpConfig = 4;
constexpr uint32_t kRegScratch = 12;
constexpr uint32_t kRegGlobalIrqEnable = 64;
constexpr uint32_t kCommonBlockSize = 128;

// Group common block registers.
constexpr uint32_t kGrpClock = 0;
constexpr uint32_t kGrpInstanceDisable = 4;
constexpr uint32_t kGrpSdifStatus = 8;
constexpr uint32_t kGrpSdifCommand = 12;
constexpr uint32_t kGrpHalt = 16;
constexpr uint32_t kGrpSdifExclusion = 20;
constexpr uint32_t kGrpCounterCtrl = 32;
constexpr uint32_t kGrpCounterClear = 36;
constexpr uint32_t kGrpCounter = 40;

// Instance block registers.
constexpr uint32_t kInstReadBackSingle = 16;
constexpr uint32_t kInstReadBackMulti = 48;
constexpr uint32_t kInstDataReadySingle = 20;
constexpr uint32_t kInstDataReadyMulti = 52;
constexpr uint32_t kInstSampleSingle = 24;
constexpr uint32_t kInstSampleMulti = 64;
constexpr uint32_t kInstChannelsSingle = 32;
constexpr uint32_t kInstChannelsMulti = 128;

// SDIF command word.
constexpr uint32_t kSdifStart = 0x80000000u;
constexpr uint32_t kSdifWriteBit = 27;
constexpr uint32_t kSdifRegShift = 24;
constexpr uint32_t kSdifDataMask = 0xFFFFFFu;

constexpr uint32_t kScratchPattern = 0xA5C35A3Cu;

constexpr inline uint32_t SdifWord(uint32_t write, uint32_t reg, uint32_t data) {
    return kSdifStart | ((write & 1u) << kSdifWriteBit) | ((reg & 7u) << kSdifRegShift) |
           (data & kSdifDataMask);
}

constexpr inline bool IsMultiChannel(uint32_t type) {
    return type == PVTC_SENSOR_VM || type == PVTC_SENSOR_DTS;
}

// Alignment unit and instance stride of a group type.
constexpr inline uint32_t GroupUnit(uint32_t type) { return IsMultiChannel(type) ? 512u : 128u; }
constexpr inline uint32_t GroupStride(uint32_t type) { return IsMultiChannel(type) ? 512u : 64u; }

// 1 << n for n < 32, else 0: callers pass counts and indexes taken from registers and records.
constexpr inline uint32_t Bit(uint32_t n) { return n < 32 ? (1u << n) : 0u; }

inline uint32_t LowestBit(uint32_t v) { return static_cast<uint32_t>(__builtin_ctz(v)); }

// Units of the next transport wait when `left` units remain: whole steps while they fit, then
// the rest (all of it when the transport sets no step).
constexpr inline uint32_t WaitChunk(uint32_t step, uint32_t left) {
    return (step == 0 || step > left) ? left : step;
}

// Offset of a group's register block relative to the bound base.
inline uint32_t RelOffset(const pvtc_t *h, uintptr_t addr) {
    return static_cast<uint32_t>(addr - reinterpret_cast<uintptr_t>(h->base));
}

// Bytes of the register map placed by the last open: from the base to the end of the last
// instance block (at least the common block). Used to refuse accesses outside the map.
uint32_t MapExtent(const pvtc_t *h);

// A PD counter parameter entry is usable when sensor register 1 can carry it: the register
// takes a and s in two bits each, while the equations read them whole.
constexpr inline bool PdCounterEntryFits(const pvtc_pd_counter_param_t &e) {
    return e.a <= 3 && e.s <= 3;
}

}  // namespace pvtc_impl
