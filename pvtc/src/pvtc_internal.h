// Internal helpers of pvtc-driver: register map constants and small inline
// operations shared by the driver's sources. Not installed, not exported.
#pragma once

#include "pvtc.h"
#include "pvtc_internal_ops.h"

#include <stdint.h>

namespace pvtc_impl {

// One field of a register word: `width` bits from bit `shift`. Get() takes the field out of a
// word, Put() puts a value into it leaving the other bits as they were (the value is cut to the
// field's width, as the hardware does), Of() is the word holding only that field.
struct RegField {
    uint32_t shift;
    uint32_t width;
    constexpr uint32_t Mask() const {
        return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << shift;
    }
    constexpr uint32_t Get(uint32_t word) const { return (word & Mask()) >> shift; }
    constexpr uint32_t Put(uint32_t word, uint32_t value) const {
        return (word & ~Mask()) | ((value << shift) & Mask());
    }
    constexpr uint32_t Of(uint32_t value) const { return Put(0, value); }
};

// Common block registers.
constexpr uint32_t kRegIpId = 0;  // identification, the fields of pvtc_info_t
constexpr RegField kIpIdField0{0, 5};
constexpr RegField kIpIdField1{5, 5};
constexpr RegField kIpIdField2{12, 6};
constexpr RegField kIpIdField3{18, 14};
constexpr uint32_t kRegIpConfig = 4;      // instances of each group
constexpr RegField kIpConfigFirst{0, 8};  // TS, or DTS by the configuration's first kind
constexpr RegField kIpConfigPd{8, 8};
constexpr RegField kIpConfigVm{16, 8};
constexpr RegField kIpConfigLowField2{28, 1};  // set when identification field 2 is 7 or less
// The count bytes in register order: the simulator reports slot k's instances in byte k.
constexpr RegField kIpConfigCounts[] = {kIpConfigFirst, kIpConfigPd, kIpConfigVm};
constexpr uint32_t kRegScratch = 12;
constexpr uint32_t kRegGlobalIrqEnable = 64;  // one enable bit per interrupt line, below
constexpr RegField kGlobalIrqTsDts{1, 1};
constexpr RegField kGlobalIrqVm{2, 1};
constexpr RegField kGlobalIrqPd{3, 1};
constexpr uint32_t kRegIrqMaskTsDts = 84;  // per type: one bit per instance, 1 = masked
constexpr uint32_t kRegIrqMaskVm = 88;
constexpr uint32_t kRegIrqMaskPd = 92;
constexpr uint32_t kRegIrqRawTsDts = 116;  // per type: one bit per instance with a pending event
constexpr uint32_t kRegIrqRawVm = 120;
constexpr uint32_t kRegIrqRawPd = 124;
constexpr uint32_t kCommonBlockSize = 128;

// Group common block registers.
constexpr uint32_t kGrpClock = 0;
constexpr RegField kClockLow{0, 8};   // low clock divider
constexpr RegField kClockHigh{8, 8};  // high clock divider
constexpr RegField kClockEnable{24, 1};
constexpr uint32_t kClockWordBase = 0x1010000u;  // enable bit and bit 16, set in every clock word
constexpr uint32_t kGrpInstanceDisable = 4;
constexpr uint32_t kGrpSdifStatus = 8;
constexpr RegField kSdifBusy{0, 1};       // a command is in progress
constexpr RegField kSdifStartBusy{1, 1};  // a start command is in progress
constexpr uint32_t kGrpSdifCommand = 12;
constexpr uint32_t kGrpHalt = 16;
constexpr RegField kHaltAbort{0, 1};
constexpr uint32_t kGrpSdifExclusion = 20;
constexpr uint32_t kGrpCounterCtrl = 32;
constexpr RegField kCounterStop{0, 1};
constexpr RegField kCounterSaturate{1, 1};
constexpr RegField kCounterFreeze{2, 1};
constexpr uint32_t kGrpCounterClear = 36;
constexpr RegField kCounterClear{0, 1};
constexpr uint32_t kGrpCounter = 40;

// SDIF wait masks: the status bits an SDIF wait waits out.
constexpr uint32_t kWaitCommand = kSdifBusy.Of(1);
constexpr uint32_t kWaitCommandAndStart = kSdifBusy.Of(1) | kSdifStartBusy.Of(1);

// Instance block registers, both kinds.
constexpr uint32_t kInstIrqEnable = 0;
constexpr uint32_t kInstIrqStatus = 4;
constexpr uint32_t kInstIrqClear = 8;
constexpr uint32_t kInstIrqForce = 12;
constexpr RegField kIrqFault{0, 1};
constexpr RegField kIrqDataReady{1, 1};
constexpr RegField kIrqAlarmA{3, 1};  // single-channel groups only
constexpr RegField kIrqAlarmB{4, 1};  // single-channel groups only

// Interrupt sources and events: one word layout, the PVTC_IRQ_ bits, for the sources of an
// interrupt configuration record, the flags of a status record and a simulated instance's events.
constexpr RegField kEventFault{0, 1};
constexpr RegField kEventDataReady{1, 1};
constexpr RegField kEventAlarmA{2, 1};
constexpr RegField kEventAlarmB{3, 1};
static_assert(kEventFault.Of(1) == PVTC_IRQ_FAULT && kEventDataReady.Of(1) == PVTC_IRQ_DATA_READY &&
                  kEventAlarmA.Of(1) == PVTC_IRQ_ALARM_A && kEventAlarmB.Of(1) == PVTC_IRQ_ALARM_B,
              "the event fields are the PVTC_IRQ_ bits");
// Multi-channel instance blocks: per-channel alarm enable, status, clear and force.
constexpr uint32_t kInstAlarmAEnable = 16;
constexpr uint32_t kInstAlarmAStatus = 20;
constexpr uint32_t kInstAlarmAClear = 24;
constexpr uint32_t kInstAlarmBEnable = 32;
constexpr uint32_t kInstAlarmBStatus = 36;
constexpr uint32_t kInstAlarmBClear = 40;
constexpr RegField kAlarmChannels{0, 16};

constexpr uint32_t kInstReadBackSingle = 16;
constexpr uint32_t kInstReadBackMulti = 48;
constexpr RegField kReadBackValue{0, 16};
constexpr RegField kReadBackValid{16, 1};
constexpr RegField kReadBackFault{17, 1};
constexpr RegField kReadBackChannel{20, 4};  // channel of the last conversion (multi-channel)
constexpr RegField kReadBackDtsCode{0, 5};
constexpr uint32_t kInstDataReadySingle = 20;
constexpr uint32_t kInstDataReadyMulti = 52;
constexpr RegField kDataReady{0, 1};
constexpr uint32_t kInstSampleSingle = 24;
constexpr uint32_t kInstSampleMulti = 64;  // + 4 per channel
constexpr RegField kSampleValue{0, 16};
constexpr RegField kSampleSignature{16, 1};
constexpr RegField kSampleFault{17, 1};
constexpr uint32_t kInstChannelsSingle = 32;
constexpr uint32_t kInstChannelsMulti = 128;

// Channel block registers (16 bytes per channel).
constexpr uint32_t kChanAlarmA = 0;
constexpr uint32_t kChanAlarmB = 4;
constexpr RegField kThresholdFirst{16, 16};
constexpr RegField kThresholdSecond{0, 16};
constexpr uint32_t kChanMinMax = 8;
constexpr uint32_t kChanMinMaxReset = 12;
constexpr RegField kResetMinimum{0, 1};
constexpr RegField kResetMaximum{1, 1};

// Sensor registers, reached through SDIF.
constexpr uint32_t kSensorControl = 0;
constexpr RegField kCtlPowerDown{0, 1};
constexpr RegField kCtlAlways{1, 1};  // set in every control command
constexpr RegField kCtlOneShot{2, 1};
constexpr RegField kCtlContinuous{3, 1};
constexpr RegField kCtlStart{8, 1};
constexpr RegField kCtlStop{9, 1};
constexpr RegField kCtlMultiChannel{10, 1};  // a multi-channel instance converts only with it
constexpr uint32_t kSensorIpConfig = 1;
constexpr RegField kCfgMode{0, 4};
constexpr RegField kCfgResolution{5, 2};  // TS and VM
constexpr RegField kCfgPdSelection{8, 5};
constexpr RegField kCfgPdIpField{13, 3};
constexpr RegField kCfgPdCounterS{16, 2};
constexpr RegField kCfgPdCounterA{20, 2};
constexpr RegField kCfgDtsField20{16, 5};
constexpr RegField kCfgDtsField21{21, 3};
constexpr uint32_t kSensorPdCounter = 2;  // PD counter setting; DTS code control
constexpr RegField kPdCounterSetting{0, 4};
constexpr RegField kPdCounterWord{0, 24};
constexpr uint32_t kSensorChannels = 4;
constexpr RegField kChannelEnable{0, 16};
constexpr uint32_t kSensorClock = 5;
constexpr uint32_t kSensorDts = 6;
constexpr RegField kDtsSetting{0, 8};

// Modes of sensor register 1.
constexpr uint32_t kModeMeasure = 0;
constexpr uint32_t kModeFaultWord = 4;
constexpr uint32_t kModeDtsCode = 6;
constexpr uint32_t kModeSignature = 8;
constexpr uint32_t kModeInvertedSignature = 9;

// Control commands.
constexpr uint32_t kCmdIdle = kCtlAlways.Of(1);
constexpr uint32_t kCmdPowerDown = kCtlAlways.Of(1) | kCtlPowerDown.Of(1);
constexpr uint32_t kCmdOneShot = kCtlAlways.Of(1) | kCtlOneShot.Of(1) | kCtlStart.Of(1);
constexpr uint32_t kCmdContinuous = kCtlAlways.Of(1) | kCtlContinuous.Of(1) | kCtlStart.Of(1);
constexpr uint32_t kCmdStop = kCtlAlways.Of(1) | kCtlStop.Of(1);

// SDIF command word (group register kGrpSdifCommand).
constexpr RegField kSdifCmdData{0, 24};
constexpr RegField kSdifCmdReg{24, 3};    // sensor register
constexpr RegField kSdifCmdWrite{27, 1};  // 1 write, 0 read request
constexpr RegField kSdifCmdStart{31, 1};

constexpr uint32_t kScratchPattern = 0xA5C35A3Cu;

constexpr inline uint32_t SdifWord(uint32_t write, uint32_t reg, uint32_t data) {
    return kSdifCmdStart.Of(1) | kSdifCmdWrite.Of(write) | kSdifCmdReg.Of(reg) |
           kSdifCmdData.Of(data);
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

inline uint32_t BitCount(uint32_t v) { return static_cast<uint32_t>(__builtin_popcount(v)); }

// Every instance of a group.
constexpr inline uint32_t GroupInstances(const pvtc_group_t *g) {
    return g->instances >= 32 ? 0xFFFFFFFFu : (1u << g->instances) - 1u;
}

// SDIF exclusion word that leaves only instance i reachable.
constexpr inline uint32_t AllBut(const pvtc_group_t *g, uint32_t i) {
    return GroupInstances(g) & ~Bit(i);
}

// A control command as a group's instances take it: multi-channel instances convert only with
// the multi-channel bit, so run and idle commands carry it there.
constexpr inline uint32_t GroupCommand(const pvtc_group_t *g, uint32_t cmd) {
    return g->multi_channel ? kCtlMultiChannel.Put(cmd, 1) : cmd;
}

// Interrupt registers of a sensor type in the common block: TS and DTS share a line.
struct IrqTypeRegs {
    uint32_t mask;
    uint32_t raw;
    RegField enable;  // bit of the global interrupt enable register
};
constexpr inline IrqTypeRegs IrqRegsOf(uint32_t type) {
    switch (type) {
        case PVTC_SENSOR_VM:
            return {kRegIrqMaskVm, kRegIrqRawVm, kGlobalIrqVm};
        case PVTC_SENSOR_PD:
            return {kRegIrqMaskPd, kRegIrqRawPd, kGlobalIrqPd};
        default:
            return {kRegIrqMaskTsDts, kRegIrqRawTsDts, kGlobalIrqTsDts};
    }
}

// Registers of a sensor's group: the group common block, an instance block, a channel block.
inline int ReadGroupReg(pvtc_sensors_t *s, uint32_t reg, uint32_t *value) {
    return _pvtc_read(
        s->pvtc, static_cast<uint32_t>(_pvtc_offset_sensor_common(s->pvtc, s->group, reg)), value);
}
inline int WriteGroupReg(pvtc_sensors_t *s, uint32_t reg, uint32_t value) {
    return _pvtc_write(
        s->pvtc, static_cast<uint32_t>(_pvtc_offset_sensor_common(s->pvtc, s->group, reg)), value);
}
inline int ReadInstanceReg(pvtc_sensors_t *s, uint32_t i, uint32_t reg, uint32_t *value) {
    return _pvtc_read_instance_register(s->pvtc, s->group, i, reg, value);
}
inline int WriteInstanceReg(pvtc_sensors_t *s, uint32_t i, uint32_t reg, uint32_t value) {
    return _pvtc_write_instance_register(s->pvtc, s->group, i, reg, value);
}
inline int ReadChannelReg(pvtc_sensors_t *s, uint32_t i, uint32_t c, uint32_t reg,
                          uint32_t *value) {
    return _pvtc_read(
        s->pvtc, static_cast<uint32_t>(_pvtc_offset_sensor_channel(s->pvtc, s->group, i, c, reg)),
        value);
}
inline int WriteChannelReg(pvtc_sensors_t *s, uint32_t i, uint32_t c, uint32_t reg,
                           uint32_t value) {
    return _pvtc_write(
        s->pvtc, static_cast<uint32_t>(_pvtc_offset_sensor_channel(s->pvtc, s->group, i, c, reg)),
        value);
}

// Run, stop, interrupts, counters and group items need a configured sensor.
inline int RequireConfigured(const pvtc_sensors_t *s) {
    return s->state < PVTC_STATE_CONFIGURED ? PVTC_E_INVALID_STATE : PVTC_OK;
}

// Visits the set bits of a mask in ascending order; the visitor's non-zero status ends the walk
// and is returned.
template <typename F>
inline int ForEachBit(uint32_t mask, F &&visit) {
    while (mask != 0) {
        const uint32_t i = LowestBit(mask);
        mask &= mask - 1u;
        const int st = visit(i);
        if (st != PVTC_OK) return st;
    }
    return PVTC_OK;
}

}  // namespace pvtc_impl
