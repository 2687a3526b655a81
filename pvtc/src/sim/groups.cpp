// Simulated sensor groups: the group common blocks with the SDIF interface and the sample
// counter, the instance blocks, the sensor registers each instance keeps behind SDIF, and what an
// instance does on each tick: it applies its configuration, follows its control word and, while
// running, converts a value from its feeder every eleventh tick, with alarms, faults and events.
//
// The four sensor types form one family; a traits record says what differs between them.
#include <type_traits>

#include "sim_internal.h"

using namespace pvtc_sim;

namespace {

// Sensor register 0 as SDIF writes and reads it.
constexpr uint32_t kControlWritable = 0x71Fu;
constexpr uint32_t kControlReadable = 0xFFFDEBu;  // one-shot, bit 4 and stop read as 0
constexpr uint32_t kControlKept = 0xFF000000u;    // bits no command changes
// Running needs the start bit set and power-down clear: Process compares the control word under
// this mask with kCtlStart.Of(1), so a set power-down bit keeps an instance idle even with start
// set.
constexpr uint32_t kControlRunMask = kCtlStart.Of(1) | kCtlPowerDown.Of(1);

// Sensor register 4 (VM, DTS): channel mask, single channel, rotation restart, single once.
constexpr uint32_t kReg4Writable = 0x3FFFFFu;
// Register-4 fields as {shift, width}: bits 16-19 pick the single channel (0-15), bit 20 restarts
// the rotation at channel 0, and bit 21 asks for the single channel once; NextChannel clears bits
// 20 and 21 when it acts on them.
constexpr RegField kReg4Single{16, 4};
constexpr RegField kReg4Restart{20, 1};
constexpr RegField kReg4Once{21, 1};

// Multi-channel instance block: the alarm channel force registers.
constexpr uint32_t kInstAlarmAForce = 28;
constexpr uint32_t kInstAlarmBForce = 44;

// Read-back layout: conversion or readout data in bits 0-19, the channel in bits 20-23, and bits
// 24-31 kept by every conversion.
constexpr RegField kReadBackData{0, 20};
constexpr RegField kReadBackKept{24, 8};
constexpr RegField kAppliedChannel{8, 5};  // VM, DTS: bits 0-4 of applied IP configuration byte 1
constexpr RegField kDtsCodeByte2{16, 8};
// The group counter's value field is 16 bits wide, so Tick wraps or saturates it at 0xFFFF.
constexpr RegField kCounterValue{0, 16};
// A channel min/max register holds the minimum in its low half and the maximum in its high half. A
// reset sets minimum 0xFFFF and maximum 0, so the next value replaces both.
constexpr RegField kMinimum{0, 16};
constexpr RegField kMaximum{16, 16};
constexpr RegField kByte0{0, 8};

// Measurement: a running instance converts on every eleventh tick.
constexpr uint32_t kTicksBeforeConversion = 10;
// Group common registers end just past the counter register. GroupReset clears up to here, and
// GroupRead and GroupWrite reject any offset from here on.
constexpr uint32_t kGroupCommonRegsEnd = kGrpCounter + 4;
// Highest valid offset in a single-channel instance block; reads and writes past it return
// PVTC_EINVAL.
constexpr uint32_t kSingleBlockLast = 60;
// Bytes InstanceReset zeroes at the start of each instance block, per block kind.
constexpr uint32_t kSingleResetBytes = 48;
constexpr uint32_t kMultiResetBytes = 384;
// Channel c's registers start at kChannelBlocks<T> + 16 * c.
constexpr uint32_t kChannelBlockSize = 16;

// Alarms of an instance or channel (its events are the PVTC_IRQ_ bits).
constexpr uint32_t kAlarmA = 0;
constexpr uint32_t kAlarmB = 1;

// Per-instance shadow of the sensor registers behind SDIF, plus the conversion state. kChannels is
// 1 for TS and PD and PVTC_CHANNELS_PER_INSTANCE for VM and DTS, and it sizes the alarm table.
template <uint32_t kChannels>
struct SensorState {
    uint32_t ip_applied;  // IP configuration bytes; VM and DTS keep the converted channel in byte 1
    uint32_t ip_written;  // what SDIF wrote; applied at the next tick
    // Sensor register 0: bits in kControlKept survive every write and every stop; other bits come
    // from kControlWritable of the last write.
    uint32_t control;
    uint32_t resolution;  // TS, VM
    // Sensor register 5, stored and read back unchanged.
    uint32_t reg5;
    uint32_t reg4;          // VM, DTS
    uint32_t reg2_written;  // PD: written byte; DTS: the register-2 byte
    uint32_t reg2;          // PD: applied word
    uint32_t reg6_written;  // DTS
    uint32_t reg6;
    // Indexed [alarm][channel]: the two thresholds and the armed flag of each alarm.
    // _pvtc_sim_alarm_check updates them on each conversion.
    pvtc_alarm_t alarm[2][kChannels];
    // Value source of the conversions. InitFeeder sets it up at the first conversion after a
    // reset, unless SetManualValue marked it initialised first.
    pvtc_feeder_t feeder;
    // Fault word set through SetManualValue and masked with the type's kFaultMask. While non-zero,
    // conversions toggle the sample's fault bit, and fault-word mode reads it back.
    uint16_t fault;
    // Pending PVTC_IRQ_ bits. events_clear gathers clears and takes them out at the instance's
    // next processed tick.
    uint32_t events;
    uint32_t events_clear;
    // One bit per channel for alarm A and alarm B. alarm_clear works on these as events_clear
    // works on events.
    uint32_t alarm_events[2];  // per channel (multi-channel)
    uint32_t alarm_clear[2];
    // Channel at which the rotation of NextChannel looks next; values of 16 or more count as 0.
    uint32_t next_channel;
    // Ticks counted in measurement mode since the last conversion.
    uint32_t ticks;
};

using SingleState = SensorState<1>;
using MultiState = SensorState<PVTC_CHANNELS_PER_INSTANCE>;

// Sensor state of every instance of every slot of both contexts; cleared by the instance reset
// of an open and otherwise kept, also across a close.
SingleState g_ts[kContexts][kSlots][8];
// Indexed [context number][slot][instance]. PD has room for 24 instances per slot, the other types
// for 8.
SingleState g_pd[kContexts][kSlots][24];
MultiState g_vm[kContexts][kSlots][8];
MultiState g_dts[kContexts][kSlots][8];

// SDIF busy countdown of each type, shared by every group of the type in both contexts.
constexpr uint8_t kSdifTicks = 2;
// Reloaded with kSdifTicks each time it reaches zero in Tick, and by ResetSdifCountdowns.
uint8_t g_sdif_countdown[PVTC_SENSOR_TYPES] = {kSdifTicks, kSdifTicks, kSdifTicks, kSdifTicks};

// Per-type feeder defaults that InitFeeder copies in.
struct FeederDefaults {
    uint32_t mode;
    uint32_t minimum;
    uint32_t maximum;
    int32_t entry;  // table entry 0 (single-channel) or every entry (multi-channel)
};

// The family table: what differs between the four types.
template <uint32_t Type, uint32_t IpBytes, bool StopClearsTicks, uint16_t FaultMask,
          FeederDefaults Feeder, auto &States>
struct Family {
    // Compile-time description of one sensor type. Every template below takes one of the four
    // aliases and branches on these constants, so code for other types drops out.
    static constexpr uint32_t kType = Type;
    static constexpr uint32_t kIpBytes = IpBytes;  // bytes of the IP configuration register
    static constexpr bool kStopClearsTicks = StopClearsTicks;
    static constexpr uint16_t kFaultMask = FaultMask;
    static constexpr FeederDefaults kFeeder = Feeder;
    using State = std::remove_reference_t<decltype(States[0][0][0])>;
    static State &At(uint32_t c, uint32_t s, uint32_t i) { return States[c][s][i]; }
};
using TsTraits = Family<PVTC_SENSOR_TS, 1, true, 0x3FF,
                        FeederDefaults{PVTC_FEEDER_HOST_TEMPERATURE, 1725, 2735, 2051}, g_ts>;
using PdTraits =
    Family<PVTC_SENSOR_PD, 3, true, 0x303, FeederDefaults{PVTC_FEEDER_TABLE, 155, 775, 2820}, g_pd>;
using VmTraits = Family<PVTC_SENSOR_VM, 2, true, 0x3C0,
                        FeederDefaults{PVTC_FEEDER_TABLE, 2250, 11865, 2731}, g_vm>;
using DtsTraits = Family<PVTC_SENSOR_DTS, 3, false, 0x060,
                         FeederDefaults{PVTC_FEEDER_TABLE, 1695, 2662, 2008}, g_dts>;

// VM and DTS are the multi-channel types here; kChannelsOf gives their channel count, or 1 for TS
// and PD.
template <class T>
constexpr bool kMulti = IsMultiChannel(T::kType);
template <class T>
constexpr uint32_t kChannelsOf = kMulti<T> ? PVTC_CHANNELS_PER_INSTANCE : 1u;

template <class T>
typename T::State &StateOf(const pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i) {
    // No bounds check here. The exported operations call IsTarget first (through Checked or
    // directly); the hooks and Tick rely on slot instance counts.
    return T::At(ctx->number, slot, i);
}

// An instance of a slot of type T in a bound context.
template <class T>
bool IsTarget(const pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i) {
    // True only when the slot exists, holds type T and has more than i instances.
    return HasSlot(ctx, slot) && SlotType(ctx, slot) == T::kType && i < SlotInstances(ctx, slot);
}

// Instance register offsets of the type's block kind.
template <class T>
constexpr uint32_t kReadBack = kMulti<T> ? kInstReadBackMulti : kInstReadBackSingle;
template <class T>
constexpr uint32_t kDataReadyReg = kMulti<T> ? kInstDataReadyMulti : kInstDataReadySingle;
template <class T>
constexpr uint32_t kChannelBlocks = kMulti<T> ? kInstChannelsMulti : kInstChannelsSingle;
template <class T>
constexpr uint32_t SampleReg(uint32_t c) {
    // A multi-channel block has one sample register per channel, 4 bytes apart, so channel 3 is at
    // kInstSampleMulti + 12. A single-channel block ignores c.
    return kMulti<T> ? kInstSampleMulti + 4u * c : kInstSampleSingle;
}
template <class T>
constexpr uint32_t ChannelReg(uint32_t c, uint32_t reg) {
    // Example: channel 2's register reg lies at kChannelBlocks<T> + 32 + reg.
    return kChannelBlocks<T> + kChannelBlockSize * c + reg;
}

template <class T>
void InitFeeder(pvtc_feeder_t &f, uint32_t owner) {
    // The feeder is zeroed first, so fields not set below start at 0. Every table entry of a
    // multi-channel instance gets the same default, and the owner is the instance index cut to 8
    // bits.
    memset(&f, 0, sizeof f);
    f.id = T::kType;
    f.mode = T::kFeeder.mode;
    f.owner = static_cast<uint8_t>(owner);
    f.minimum = T::kFeeder.minimum;
    f.maximum = T::kFeeder.maximum;
    for (uint32_t c = 0; c < kChannelsOf<T>; ++c) f.table[c] = T::kFeeder.entry;
    f.rising = 1;
    f.current = T::kFeeder.minimum;
    f.initialised = 1;
}

// Set while the counter-control freeze bit is on. Conversions then still take a value from the
// feeder, so it moves on, but they leave the instance registers and alarms alone.
bool Frozen(const pvtc_sim_context_t *ctx, uint32_t slot) {
    return kCounterFreeze.Get(Load(GroupReg(ctx, slot, kGrpCounterCtrl))) != 0;
}

// Only widens the stored range. Example: min 100, max 200 and value 250 give max 250 with min
// unchanged; after a reset the first value becomes both minimum and maximum.
void FollowMinMax(uintptr_t reg, uint32_t value) {
    uint32_t w = Load(reg);
    if (value < kMinimum.Get(w)) w = kMinimum.Put(w, value);
    if (value > kMaximum.Get(w)) w = kMaximum.Put(w, value);
    Store(reg, w);
}

// Each half resets only when its bit is set in the written request, so one half can be reset
// without the other.
void ResetMinMax(uintptr_t reg, uint32_t request) {
    uint32_t w = Load(reg);
    if (kResetMaximum.Get(request) != 0) w = kMaximum.Put(w, 0);
    if (kResetMinimum.Get(request) != 0) w = kMinimum.Put(w, 0xFFFFu);
    Store(reg, w);
}

// A fault word makes the fault bit of the sample toggle on every conversion; its rising edge is
// a fault event.
template <class State>
void ToggleFault(uintptr_t sample, State &st) {
    // With a non-zero fault word the bit flips 0, 1, 0, 1 over successive conversions, and only
    // the 0-to-1 step adds PVTC_IRQ_FAULT. A zero fault word clears the bit.
    const uint32_t s = Load(sample);
    const bool set = st.fault != 0 && kSampleFault.Get(s) == 0;
    if (set) st.events |= PVTC_IRQ_FAULT;
    Store(sample, kSampleFault.Put(s, set ? 1u : 0u));
}

template <class State>
void RaiseDataReady(uintptr_t data_ready, State &st) {
    if (kDataReady.Get(Load(data_ready)) != 0) return;
    Update(data_ready, kDataReady, 1);
    st.events |= PVTC_IRQ_DATA_READY;
}

// Sample bits 0-15 := value, bit 16 := 0; read-back bits 0-19 := value, bits 20-23 := channel.
void StoreConversion(uintptr_t sample, uintptr_t read_back, uint32_t value, uint32_t channel) {
    // The whole feeder value passes through the value field's mask into the sample. The read-back
    // register gets all 20 data bits, so values wider than 16 bits show there in full.
    Store(sample, kSampleSignature.Put(kSampleValue.Put(Load(sample), value), 0));
    Store(read_back, kReadBackKept.Of(kReadBackKept.Get(Load(read_back))) |
                         kReadBackData.Of(value) | kReadBackChannel.Of(channel));
}

template <class T>
void ConvertSingle(const pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,
                   typename T::State &st) {
    // A single-channel instance always reads table index 0.
    if (st.feeder.initialised == 0) InitFeeder<T>(st.feeder, i);
    st.feeder.index = 0;
    uint32_t value = 0;
    // The feeder is read before the freeze check, so a frozen group still advances the feeder's
    // sequence.
    const bool fed = _pvtc_feeder_get_sensor_value(&st.feeder, &value) == PVTC_FEEDER_OK;
    if (Frozen(ctx, slot)) return;
    const uintptr_t sample = InstanceReg(ctx, slot, i, SampleReg<T>(0));
    const uintptr_t read_back = InstanceReg(ctx, slot, i, kReadBack<T>);
    const uintptr_t data_ready = InstanceReg(ctx, slot, i, kDataReadyReg<T>);
    if (!fed) {
        // No value to convert (a TS instance without a readable host temperature): the conversion
        // ends as a faulted one, so no reader takes a value that was never measured.
        Store(sample, kSampleFault.Put(kSampleSignature.Put(Load(sample), 0), 1));
        Store(read_back,
              kReadBackKept.Of(kReadBackKept.Get(Load(read_back))) | kReadBackFault.Of(1));
        st.events |= PVTC_IRQ_FAULT;
        RaiseDataReady(data_ready, st);
        return;
    }
    // Alarms and min/max follow the 16-bit value field, while StoreConversion gets the raw value.
    const uint32_t v = kSampleValue.Get(value);
    if (_pvtc_sim_alarm_check(&st.alarm[kAlarmA][0], v) != 0) st.events |= PVTC_IRQ_ALARM_A;
    if (_pvtc_sim_alarm_check(&st.alarm[kAlarmB][0], v) != 0) st.events |= PVTC_IRQ_ALARM_B;
    FollowMinMax(InstanceReg(ctx, slot, i, ChannelReg<T>(0, kChanMinMax)), v);
    // StoreConversion clears the signature bit before ToggleFault reads the sample, so the fault
    // bit is toggled on the freshly stored word.
    StoreConversion(sample, read_back, value, 0);
    RaiseDataReady(data_ready, st);
    ToggleFault(sample, st);
}

// The channel a multi-channel instance converts next: the single channel of register 4 when asked
// for once (or when no channel is enabled), else the next enabled channel of the rotation.
template <class State>
uint32_t NextChannel(State &st) {
    // Example: enabled 0b1010 (channels 1 and 3) and next_channel 2. from is 2, Bit(2)-1 is 0b11,
    // above is 0b1000, c is 3 and next_channel becomes 4. On the next call above is 0, so the
    // rotation wraps to channel 1.
    const uint32_t enabled = kChannelEnable.Get(st.reg4);
    // With no channel enabled every call returns the single channel. With the once bit, only this
    // call does, because the bit is cleared here.
    if (kReg4Once.Get(st.reg4) != 0 || enabled == 0) {
        st.reg4 = kReg4Once.Put(st.reg4, 0);
        return kReg4Single.Get(st.reg4);
    }
    if (kReg4Restart.Get(st.reg4) != 0) {
        st.reg4 = kReg4Restart.Put(st.reg4, 0);
        st.next_channel = 0;
    }
    const uint32_t from = st.next_channel < PVTC_CHANNELS_PER_INSTANCE ? st.next_channel : 0;
    const uint32_t above = enabled & ~(Bit(from) - 1u);
    const uint32_t c = LowestBit(above != 0 ? above : enabled);
    // After channel 15 the rotation starts again at 0.
    st.next_channel = c + 1 < PVTC_CHANNELS_PER_INSTANCE ? c + 1 : 0;
    return c;
}

template <class T>
void ConvertMulti(const pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, typename T::State &st) {
    // The channel is recorded in applied IP configuration byte 1 before the feeder is read. It
    // stays there even when the feeder fails or the group is frozen, and is overwritten at the
    // next tick from ip_written.
    const uint32_t c = NextChannel(st);
    st.ip_applied = kAppliedChannel.Put(st.ip_applied, c);
    if (st.feeder.initialised == 0) InitFeeder<T>(st.feeder, i);
    st.feeder.index = static_cast<uint8_t>(c);
    uint32_t value = 0;
    // On a feeder failure the conversion leaves no trace: no sample, no fault and no data-ready
    // event, unlike the single-channel path.
    if (_pvtc_feeder_get_sensor_value(&st.feeder, &value) != PVTC_FEEDER_OK) return;
    if (Frozen(ctx, slot)) return;
    const uint32_t v = kSampleValue.Get(value);
    const uintptr_t sample = InstanceReg(ctx, slot, i, SampleReg<T>(c));
    StoreConversion(sample, InstanceReg(ctx, slot, i, kReadBack<T>), value, c);
    ToggleFault(sample, st);
    FollowMinMax(InstanceReg(ctx, slot, i, ChannelReg<T>(c, kChanMinMax)), v);
    // Alarm hits set the channel's bit in the per-alarm event words instead of st.events.
    if (_pvtc_sim_alarm_check(&st.alarm[kAlarmA][c], v) != 0) st.alarm_events[kAlarmA] |= Bit(c);
    if (_pvtc_sim_alarm_check(&st.alarm[kAlarmB][c], v) != 0) st.alarm_events[kAlarmB] |= Bit(c);
    RaiseDataReady(InstanceReg(ctx, slot, i, kDataReadyReg<T>), st);
}

// Mode comes from the applied IP configuration; TS, PD and VM measure only in kModeMeasure.
template <class T>
bool IsMeasureMode(uint32_t mode) {
    // A DTS measures in either coefficient set.
    return T::kType == PVTC_SENSOR_DTS ? mode <= 1 : mode == kModeMeasure;
}

// The read-back register's data bits (0-19), the rest kept.
void SetReadBackData(uintptr_t read_back, uint32_t data) { Update(read_back, kReadBackData, data); }

template <class T>
void PresentSignature(const pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,
                      typename T::State &st, uint32_t mode) {
    // The low 16 bits of the slot's signature parameter, or their complement in inverted mode
    // (0x1234 gives 0xEDCB), with the signature bit set.
    const uint32_t sig = ctx->params.slot[slot].signature & 0xFFFFu;
    const uint32_t s = (mode == kModeSignature ? sig : (~sig & 0xFFFFu)) | kSampleSignature.Of(1);
    SetReadBackData(InstanceReg(ctx, slot, i, kReadBack<T>), s);
    // A multi-channel instance writes the word only into the sample registers of channels enabled
    // in register 4.
    if (kMulti<T>) {
        (void)ForEachBit(kChannelEnable.Get(st.reg4), [&](uint32_t c) {
            Store(InstanceReg(ctx, slot, i, SampleReg<T>(c)), s);
            return PVTC_OK;
        });
    } else {
        Store(InstanceReg(ctx, slot, i, SampleReg<T>(0)), s);
    }
    // Data-ready is set directly, without RaiseDataReady, so signature readouts raise no
    // data-ready event.
    Update(InstanceReg(ctx, slot, i, kDataReadyReg<T>), kDataReady, 1);
}

// One tick of one instance; 1 when it made a measurement conversion.
template <class T>
int Process(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i) {
    typename T::State &st = StateOf<T>(ctx, slot, i);
    const uintptr_t sdif_status = GroupReg(ctx, slot, kGrpSdifStatus);
    // A stop clears every control bit outside kControlKept, start and one-shot included, and drops
    // start-busy. TS, PD and VM restart their tick count; DTS keeps it, so its next start converts
    // sooner.
    if (kCtlStop.Get(st.control) != 0) {
        st.control &= kControlKept;
        Update(sdif_status, kSdifStartBusy, 0);
        if (T::kStopClearsTicks) st.ticks = 0;
    }
    // Written configuration takes effect here on every processed tick, running or not. An SDIF
    // write therefore shows in a read of register 1 only after a tick.
    st.ip_applied = st.ip_written;
    if (T::kType == PVTC_SENSOR_PD) st.reg2 = st.reg2_written;
    if (T::kType == PVTC_SENSOR_DTS) st.reg6 = st.reg6_written;
    if (T::kType == PVTC_SENSOR_TS || T::kType == PVTC_SENSOR_VM) {
        st.resolution = kCfgResolution.Get(st.ip_applied);
    }
    // Start-busy follows the start bit: it stays set only while the instance has start in its
    // control word.
    if (kCtlStart.Get(st.control) == 0) Update(sdif_status, kSdifStartBusy, 0);

    int result = 0;
    // Either one-shot or continuous must be set; start alone does not run an instance.
    const bool running = (st.control & kControlRunMask) == kCtlStart.Of(1) &&
                         (kCtlOneShot.Get(st.control) != 0 || kCtlContinuous.Get(st.control) != 0);
    if (running) {
        // A multi-channel instance converts only in multi-channel operation.
        if (kMulti<T> && kCtlMultiChannel.Get(st.control) == 0) return 0;
        const uint32_t mode = kCfgMode.Get(st.ip_applied);
        const uintptr_t read_back = InstanceReg(ctx, slot, i, kReadBack<T>);
        if (IsMeasureMode<T>(mode)) {
            // Counting from 0, ticks 1 to 10 only count and the eleventh converts, then the count
            // starts again at 0.
            if (st.ticks < kTicksBeforeConversion) {
                ++st.ticks;
            } else {
                st.ticks = 0;
                if (kMulti<T>) {
                    ConvertMulti<T>(ctx, slot, i, st);
                } else {
                    ConvertSingle<T>(ctx, slot, i, st);
                }
                result = 1;
            }
        } else if (mode == kModeFaultWord) {
            // The read-back data bits show the fault word; no sample or data-ready changes.
            SetReadBackData(read_back, st.fault);
            st.ticks = 0;
        } else if (mode == kModeSignature || mode == kModeInvertedSignature) {
            PresentSignature<T>(ctx, slot, i, st, mode);
            st.ticks = 0;
        } else if (T::kType == PVTC_SENSOR_DTS && mode == kModeDtsCode) {
            // Example: register-6 byte 0x12 and configuration byte 2 0x34 give 0x1234.
            SetReadBackData(read_back, st.reg6 * 256u + kDtsCodeByte2.Get(st.ip_applied));
            st.ticks = 0;
        } else {
            // Any other mode does nothing and returns before the event step, like the
            // multi-channel check above.
            st.ticks = 0;
            return 0;
        }
        // A one-shot run ends with its conversion (or its readout).
        if (st.ticks == 0) st.control = kCtlOneShot.Put(st.control, 0);
    }

    // Events cleared through the clear registers go at this tick; the status follows the rest.
    st.events &= ~st.events_clear;
    st.events_clear = 0;
    for (uint32_t a = kAlarmA; a <= kAlarmB; ++a) {
        st.alarm_events[a] &= ~st.alarm_clear[a];
        st.alarm_clear[a] = 0;
    }
    const pvtc_sim_events_t ev = {st.events, st.alarm_events[kAlarmA], st.alarm_events[kAlarmB]};
    // A failed interrupt update reports no conversion even when one was made, so Tick does not
    // count it.
    if (_pvtc_sim_irq_update(ctx, slot, i, kMulti<T> ? 1 : 0, &ev) != PVTC_OK) return 0;
    return result;
}

// --- Sensor registers behind SDIF ------------------------------------------

template <class T>
int ControlWrite(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, uint32_t data) {
    typename T::State &st = StateOf<T>(ctx, slot, i);
    // Bits outside kControlWritable and kControlKept are cleared by every write.
    st.control = (st.control & kControlKept) | (data & kControlWritable);
    // Start-busy mirrors the written start bit immediately; Process clears it again on a stop, or
    // on a tick while start is clear.
    Update(GroupReg(ctx, slot, kGrpSdifStatus), kSdifStartBusy, kCtlStart.Get(data));
    return PVTC_OK;
}

template <class T>
int SensorWrite(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, uint32_t reg, uint32_t data) {
    typename T::State &st = StateOf<T>(ctx, slot, i);
    switch (reg) {
        case kSensorControl:
            return ControlWrite<T>(ctx, slot, i, data);
        case kSensorIpConfig:
            // Masked to the type's configuration width: 1 byte gives 0xFF and 3 bytes give
            // 0xFFFFFF. The widest type has 3 bytes, so the shift stays below 32.
            st.ip_written = data & ((1u << (8 * T::kIpBytes)) - 1u);
            return PVTC_OK;
        case kSensorPdCounter:
            // PD always takes the byte. DTS takes it only while its control word has start set,
            // and otherwise ignores it.
            if (T::kType == PVTC_SENSOR_PD ||
                (T::kType == PVTC_SENSOR_DTS && kCtlStart.Get(st.control) != 0)) {
                st.reg2_written = kByte0.Get(data);
            }
            return PVTC_OK;
        // Register 3 is refused in both directions with PVTC_E_NO_IMPLEMENTED; SdifCommand
        // discards that result.
        case 3:
            return PVTC_E_NO_IMPLEMENTED;
        case kSensorChannels:
            // Bits above bit 21 are kept. TS and PD accept the write and ignore it.
            if (kMulti<T>) st.reg4 = (st.reg4 & ~kReg4Writable) | (data & kReg4Writable);
            return PVTC_OK;
        case kSensorClock:
            st.reg5 = data;
            return PVTC_OK;
        case kSensorDts:
            if (T::kType == PVTC_SENSOR_DTS) st.reg6_written = kByte0.Get(data);
            return PVTC_OK;
        default:
            // Unknown registers are accepted and ignored.
            return PVTC_OK;
    }
}

template <class T>
int SensorRead(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, uint32_t reg) {
    // Reads place their result in the instance's read-back register instead of returning it.
    const typename T::State &st = StateOf<T>(ctx, slot, i);
    const uintptr_t rb = InstanceReg(ctx, slot, i, kReadBack<T>);
    switch (reg) {
        case kSensorControl:
            // Masked with kControlReadable, so bits outside it read as 0 whatever was written.
            Store(rb, st.control & kControlReadable);
            return PVTC_OK;
        case kSensorIpConfig:
            Store(rb, st.ip_applied);
            return PVTC_OK;
        case kSensorPdCounter:
            // PD stores the counter word of the applied register 2. DTS replaces only the low byte
            // with the last byte it took, keeping the rest of read-back.
            if (T::kType == PVTC_SENSOR_PD) Store(rb, kPdCounterWord.Get(st.reg2));
            if (T::kType == PVTC_SENSOR_DTS) Update(rb, kByte0, st.reg2_written);
            return PVTC_OK;
        case 3:
            return PVTC_E_NO_IMPLEMENTED;
        case kSensorChannels:
            // Read back as 24 bits, including bits the write mask does not cover.
            if (kMulti<T>) Store(rb, st.reg4 & 0xFFFFFFu);
            return PVTC_OK;
        case kSensorClock:
            Store(rb, st.reg5);
            return PVTC_OK;
        case kSensorDts:
            if (T::kType == PVTC_SENSOR_DTS) Update(rb, kByte0, st.reg6);
            return PVTC_OK;
        default:
            return PVTC_OK;
    }
}

template <class T>
int SetManualValue(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, uint32_t channel,
                   uint32_t raw, uint16_t fault) {
    // The channel is checked only for multi-channel types; a single-channel instance stores the
    // value in table entry 0 for any channel.
    if (!IsTarget<T>(ctx, slot, i) || (kMulti<T> && channel >= kChannelsOf<T>)) return PVTC_EINVAL;
    typename T::State &st = StateOf<T>(ctx, slot, i);
    // Fault bits outside the type's mask are dropped; DTS, with mask 0x060, keeps only bits 5 and
    // 6.
    st.fault = static_cast<uint16_t>(fault & T::kFaultMask);
    // The feeder keeps what it had: a feeder that never ran takes no defaults here, so the other
    // channels of a multi-channel instance convert its zero table entries.
    st.feeder.initialised = 1;
    // In table mode the conversions take the value from the instance's table entries.
    st.feeder.mode = PVTC_FEEDER_TABLE;
    st.feeder.table[kMulti<T> ? channel : 0] = static_cast<int32_t>(raw);
    return PVTC_OK;
}

template <class T>
int SetAlarm(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, uint32_t channel, uint32_t alarm,
             uint32_t word) {
    // The alarm's two thresholds come from the two fields of word; equal thresholds make the alarm
    // never fire (see _pvtc_sim_alarm_check).
    if (!IsTarget<T>(ctx, slot, i) || channel >= kChannelsOf<T> || alarm > kAlarmB) {
        return PVTC_EINVAL;
    }
    StateOf<T>(ctx, slot, i).alarm[alarm][channel] = {0, kThresholdFirst.Get(word),
                                                      kThresholdSecond.Get(word)};
    return PVTC_OK;
}

// --- Register block hooks --------------------------------------------------

// Events of a single-channel instance from the bits of its enable, clear and force registers.
constexpr uint32_t EventsOfSingleBits(uint32_t v) {
    // Translates each bit of a single-channel enable, clear or force register into the matching
    // PVTC_IRQ_ event bit.
    return kEventFault.Of(kIrqFault.Get(v)) | kEventDataReady.Of(kIrqDataReady.Get(v)) |
           kEventAlarmA.Of(kIrqAlarmA.Get(v)) | kEventAlarmB.Of(kIrqAlarmB.Get(v));
}

template <class T>
int InstanceReset(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t slot) {
    const uint32_t instances = SlotInstances(ctx, slot);
    // A slot with no instances has no block to reset.
    if (instances == 0) return PVTC_INCORRECT_ADDRESS;
    const uint32_t stride = GroupStride(T::kType);
    for (uint32_t i = 0; i < instances; ++i) {
        const uintptr_t b = block + static_cast<uintptr_t>(stride) * i;
        memset(reinterpret_cast<void *>(b), 0, kMulti<T> ? kMultiResetBytes : kSingleResetBytes);
        memset(&StateOf<T>(ctx, slot, i), 0, sizeof(typename T::State));
        for (uint32_t c = 0; c < kChannelsOf<T>; ++c) {
            // Each channel's min/max register starts with minimum 0xFFFF and maximum 0, so the
            // first conversion sets both halves.
            Store(b + ChannelReg<T>(c, kChanMinMax), kMinimum.Of(0xFFFFu));
        }
    }
    return PVTC_OK;
}

template <class T>
int InstanceRead(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t, uint32_t offset) {
    (void)ctx;
    const uint32_t stride = GroupStride(T::kType);
    // offset counts from the group's first instance block; reg is the offset within one instance
    // block, and b is that block's base.
    const uint32_t reg = offset % stride;
    const uintptr_t b = block + (offset - reg);
    // Reading a sample clears the data-ready bit.
    if (kMulti<T>) {
        // Reading any channel's sample register clears the instance's single data-ready bit.
        if (reg >= kInstSampleMulti && reg < kInstChannelsMulti) {
            Update(b + kDataReadyReg<T>, kDataReady, 0);
        }
        return PVTC_OK;
    }
    if (reg > kSingleBlockLast) return PVTC_EINVAL;
    if (reg == kInstSampleSingle) Update(b + kDataReadyReg<T>, kDataReady, 0);
    return PVTC_OK;
}

template <class T>
int SingleWrite(typename T::State &st, uintptr_t b, uint32_t reg, uint32_t value) {
    switch (reg) {
        case kInstIrqEnable:
        case kInstReadBackSingle:
            Store(b + reg, value);
            return PVTC_OK;
        // Clears are queued and take effect at the instance's next processed tick.
        case kInstIrqClear:
            st.events_clear |= EventsOfSingleBits(value);
            return PVTC_OK;
        // Forced events are pending at once; the register also keeps the written value.
        case kInstIrqForce:
            st.events |= EventsOfSingleBits(value);
            Store(b + reg, value);
            return PVTC_OK;
        case kInstChannelsSingle + kChanAlarmA:
        case kInstChannelsSingle + kChanAlarmB:
            // Writing an alarm register replaces that alarm's thresholds for channel 0 and also
            // stores the word.
            st.alarm[reg == kInstChannelsSingle + kChanAlarmA ? kAlarmA : kAlarmB][0] = {
                0, kThresholdFirst.Get(value), kThresholdSecond.Get(value)};
            Store(b + reg, value);
            return PVTC_OK;
        case kInstChannelsSingle + kChanMinMaxReset:
            ResetMinMax(b + kInstChannelsSingle + kChanMinMax, value);
            return PVTC_OK;
        default:
            return reg > kSingleBlockLast ? PVTC_EINVAL : PVTC_OK;
    }
}

template <class T>
int MultiWrite(typename T::State &st, uintptr_t b, uint32_t reg, uint32_t value) {
    // Channel decoding example: reg = kInstChannelsMulti + 37 gives channel 2 and sub-offset 5.
    if (reg >= kInstChannelsMulti) {
        const uint32_t c = (reg - kInstChannelsMulti) / kChannelBlockSize;
        // The instance block has room for 24 channel blocks; only 16 channels exist.
        if (c >= PVTC_CHANNELS_PER_INSTANCE) return PVTC_EINVAL;
        switch ((reg - kInstChannelsMulti) % kChannelBlockSize) {
            case kChanAlarmA:
            case kChanAlarmB:
                st.alarm[reg % kChannelBlockSize == kChanAlarmA ? kAlarmA : kAlarmB][c] = {
                    0, kThresholdFirst.Get(value), kThresholdSecond.Get(value)};
                Store(b + reg, value);
                return PVTC_OK;
            case kChanMinMaxReset:
                ResetMinMax(b + ChannelReg<T>(c, kChanMinMax), value);
                return PVTC_OK;
            default:
                return PVTC_OK;
        }
    }
    // Only fault and data-ready bits reach st.events here; alarm events go through the per-channel
    // alarm registers below.
    const uint32_t events = kIrqFault.Mask() | kIrqDataReady.Mask();
    switch (reg) {
        case kInstIrqEnable:
        case kInstAlarmAEnable:
        case kInstAlarmBEnable:
            Store(b + reg, value);
            return PVTC_OK;
        case kInstIrqClear:
            st.events_clear |= value & events;
            return PVTC_OK;
        case kInstIrqForce:
            st.events |= value & events;
            Store(b + reg, value);
            return PVTC_OK;
        case kInstAlarmAClear:
        case kInstAlarmBClear:
            // The channel bits are queued and removed from alarm_events at the next processed
            // tick.
            st.alarm_clear[reg == kInstAlarmAClear ? kAlarmA : kAlarmB] |=
                kAlarmChannels.Get(value);
            return PVTC_OK;
        case kInstAlarmAForce:
        case kInstAlarmBForce:
            // Forced channel bits are pending at once and reach the interrupt update at the next
            // processed tick.
            st.alarm_events[reg == kInstAlarmAForce ? kAlarmA : kAlarmB] |=
                kAlarmChannels.Get(value);
            Store(b + reg, value);
            return PVTC_OK;
        default:
            return PVTC_OK;
    }
}

template <class T>
int InstanceWrite(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t slot, uint32_t offset,
                  uint32_t value) {
    const uint32_t stride = GroupStride(T::kType);
    // The instance index comes from how many whole blocks lie before the offset.
    const uint32_t i = offset / stride;
    const uint32_t reg = offset % stride;
    typename T::State &st = StateOf<T>(ctx, slot, i);
    const uintptr_t b = block + (offset - reg);
    return kMulti<T> ? MultiWrite<T>(st, b, reg, value) : SingleWrite<T>(st, b, reg, value);
}

// The tick of a type: every slot of the type whose clock runs processes its enabled instances,
// counts a conversion cycle, reports its interrupt line and counts down a busy SDIF.
template <class T>
int Tick(pvtc_sim_context_t *ctx, uint8_t *line) {
    if (!IsBound(ctx) || line == nullptr) return PVTC_EINVAL;
    // Slots past the context's group count or past kSlots are never ticked.
    for (uint32_t slot = 0; slot < ctx->params.groups && slot < kSlots; ++slot) {
        if (SlotType(ctx, slot) != T::kType) continue;
        // A slot with its clock off is skipped entirely: no processing, no counter, no interrupt
        // report and no SDIF countdown.
        if (kClockEnable.Get(Load(GroupReg(ctx, slot, kGrpClock))) == 0) continue;
        const uint32_t disabled = Load(GroupReg(ctx, slot, kGrpInstanceDisable));
        bool converted = false;
        for (uint32_t i = 0; i < SlotInstances(ctx, slot); ++i) {
            // A disabled instance is not processed at all; its written configuration and queued
            // clears wait.
            if ((disabled & Bit(i)) != 0) continue;
            if (Process<T>(ctx, slot, i) == 1) converted = true;
        }
        const uint32_t ctrl = Load(GroupReg(ctx, slot, kGrpCounterCtrl));
        // The counter counts one per tick per slot when any instance converted, not per
        // conversion. At 0xFFFF it stays there if saturate is set, else it wraps to 0.
        if (converted && kCounterStop.Get(ctrl) == 0) {
            const uintptr_t counter = GroupReg(ctx, slot, kGrpCounter);
            const uint32_t n = kCounterValue.Get(Load(counter));
            const uint32_t next = n < 0xFFFFu ? n + 1 : (kCounterSaturate.Get(ctrl) != 0 ? n : 0);
            Update(counter, kCounterValue, next);
        }
        *line |= static_cast<uint8_t>(_pvtc_sim_irq_process(ctx, T::kType));
        const uintptr_t status = GroupReg(ctx, slot, kGrpSdifStatus);
        // The countdown is per type, so every busy slot of that type in either context decrements
        // it. With one busy slot the wait bits clear on its second tick.
        if ((Load(status) & kWaitCommandAndStart) != 0 && --g_sdif_countdown[T::kType] == 0) {
            Store(status, Load(status) & ~kWaitCommandAndStart);
            g_sdif_countdown[T::kType] = kSdifTicks;
        }
    }
    return PVTC_OK;
}

template <class T>
int SetHook(pvtc_sim_context_t *ctx, uint32_t type, uint32_t slot, uint8_t instance,
            uint8_t channel, uint32_t raw, uint16_t fault) {
    // The hook table is per type, so a request naming another type is refused.
    if (type != T::kType) return PVTC_EINVAL;
    return SetManualValue<T>(ctx, slot, instance, channel, raw, fault);
}

// --- Group common blocks ---------------------------------------------------

int SensorWriteOf(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, uint32_t reg, uint32_t data) {
    // Any slot type other than TS, PD and VM is handled as DTS.
    switch (SlotType(ctx, slot)) {
        case PVTC_SENSOR_TS:
            return SensorWrite<TsTraits>(ctx, slot, i, reg, data);
        case PVTC_SENSOR_PD:
            return SensorWrite<PdTraits>(ctx, slot, i, reg, data);
        case PVTC_SENSOR_VM:
            return SensorWrite<VmTraits>(ctx, slot, i, reg, data);
        default:
            return SensorWrite<DtsTraits>(ctx, slot, i, reg, data);
    }
}

int SensorReadOf(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, uint32_t reg) {
    switch (SlotType(ctx, slot)) {
        case PVTC_SENSOR_TS:
            return SensorRead<TsTraits>(ctx, slot, i, reg);
        case PVTC_SENSOR_PD:
            return SensorRead<PdTraits>(ctx, slot, i, reg);
        case PVTC_SENSOR_VM:
            return SensorRead<VmTraits>(ctx, slot, i, reg);
        default:
            return SensorRead<DtsTraits>(ctx, slot, i, reg);
    }
}

// An SDIF command reaches every instance of the slot that neither the exclusion nor the
// instance-disable register keeps out. Its sensor-level status is not reported: the command was
// taken.
int SdifCommand(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t slot, uint32_t v) {
    const uintptr_t status = block + kGrpSdifStatus;
    // Refused while the clock is off, while an earlier command still holds the busy bit, or when
    // the command's start bit is clear.
    if (kClockEnable.Get(Load(block + kGrpClock)) == 0 || kSdifBusy.Get(Load(status)) != 0 ||
        kSdifCmdStart.Get(v) == 0) {
        return PVTC_EINVAL;
    }
    // Busy stays set after the command; only a halt with abort, which zeroes the status, clears it
    // here.
    Update(status, kSdifBusy, 1);
    // An instance is skipped when its bit is set in either register.
    const uint32_t skipped = Load(block + kGrpSdifExclusion) | Load(block + kGrpInstanceDisable);
    const uint32_t reg = kSdifCmdReg.Get(v);
    const uint32_t data = kSdifCmdData.Get(v);
    const bool write = kSdifCmdWrite.Get(v) != 0;
    for (uint32_t j = 0; j < SlotInstances(ctx, slot); ++j) {
        if ((skipped & Bit(j)) != 0) continue;
        if (write) {
            (void)SensorWriteOf(ctx, slot, j, reg, data);
        } else {
            // A start command in progress holds the read-back registers.
            if (kSdifStartBusy.Get(Load(status)) != 0) return PVTC_OK;
            (void)SensorReadOf(ctx, slot, j, reg);
        }
    }
    return PVTC_OK;
}

int GroupReset(pvtc_sim_context_t *, uintptr_t block, uint32_t) {
    // Clears every common register, counter and SDIF status included.
    memset(reinterpret_cast<void *>(block), 0, kGroupCommonRegsEnd);
    return PVTC_OK;
}

// Returns only whether the offset lies within the common registers; the value is read elsewhere.
int GroupRead(pvtc_sim_context_t *, uintptr_t, uint32_t, uint32_t offset) {
    return offset < kGroupCommonRegsEnd ? PVTC_OK : PVTC_EINVAL;
}

int GroupWrite(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t slot, uint32_t offset,
               uint32_t value) {
    if (offset >= kGroupCommonRegsEnd) return PVTC_EINVAL;
    switch (offset) {
        case kGrpClock:
        case kGrpInstanceDisable:
        case kGrpSdifExclusion:
        case kGrpCounterCtrl:
            Store(block + offset, value);
            return PVTC_OK;
        case kGrpHalt:
            // Abort zeroes the whole SDIF status word, busy and start-busy included, so a new
            // command is accepted.
            if (kHaltAbort.Get(value) != 0) Store(block + kGrpSdifStatus, 0);
            return PVTC_OK;
        case kGrpCounterClear:
            if (kCounterClear.Get(value) != 0) Update(block + kGrpCounter, kCounterValue, 0);
            return PVTC_OK;
        case kGrpSdifCommand:
            return SdifCommand(ctx, block, slot, value);
        default:
            return PVTC_OK;
    }
}

// The exported operations check their target; the hooks reach the templates directly.
template <class T, class F>
int Checked(const pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, F &&op) {
    // op runs only for a valid instance of type T; otherwise PVTC_EINVAL is returned without
    // touching any state.
    return IsTarget<T>(ctx, slot, i) ? op() : PVTC_EINVAL;
}

}  // namespace

namespace pvtc_sim {

// Puts every type's countdown back to its full value.
void ResetSdifCountdowns() {
    for (uint8_t &c : g_sdif_countdown) c = kSdifTicks;
}

}  // namespace pvtc_sim

// Per type, a common-block interface without tick or set hooks, and an instance-block interface
// that carries them.
#define PVTC_SIM_HOOK_TABLES(t, T)                                                              \
    const pvtc_sim_interface_t __pvtc_sim_##t##_cmn_interface = {GroupReset, GroupRead,         \
                                                                 GroupWrite, nullptr, nullptr}; \
    const pvtc_sim_interface_t __pvtc_sim_##t##_interface = {                                   \
        InstanceReset<T>, InstanceRead<T>, InstanceWrite<T>, Tick<T>, SetHook<T>};

// Exported per-type operations. set_manual_value and set_alarm check their target themselves;
// reset clears the sensor state but not the instance registers.
#define PVTC_SIM_SENSOR_OPERATIONS(t, T)                                                          \
    int _pvtc_sim_sensor_##t##_control_write(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,  \
                                             uint32_t data) {                                     \
        return Checked<T>(ctx, slot, i, [&] { return ControlWrite<T>(ctx, slot, i, data); });     \
    }                                                                                             \
    int _pvtc_sim_sensor_##t##_write(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,          \
                                     uint32_t reg, uint32_t data) {                               \
        return Checked<T>(ctx, slot, i, [&] { return SensorWrite<T>(ctx, slot, i, reg, data); }); \
    }                                                                                             \
    int _pvtc_sim_sensor_##t##_read(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,           \
                                    uint32_t reg) {                                               \
        return Checked<T>(ctx, slot, i, [&] { return SensorRead<T>(ctx, slot, i, reg); });        \
    }                                                                                             \
    int _pvtc_sim_sensor_##t##_reset(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i) {        \
        return Checked<T>(ctx, slot, i, [&] {                                                     \
            memset(&StateOf<T>(ctx, slot, i), 0, sizeof(T::State));                               \
            return PVTC_OK;                                                                       \
        });                                                                                       \
    }                                                                                             \
    int _pvtc_sim_sensor_##t##_set_manual_value(pvtc_sim_context_t *ctx, uint32_t slot,           \
                                                uint32_t i, uint32_t channel, uint32_t raw,       \
                                                uint16_t fault) {                                 \
        return SetManualValue<T>(ctx, slot, i, channel, raw, fault);                              \
    }                                                                                             \
    int _pvtc_sim_sensor_##t##_set_alarm(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,      \
                                         uint32_t channel, uint32_t alarm, uint32_t word) {       \
        return SetAlarm<T>(ctx, slot, i, channel, alarm, word);                                   \
    }                                                                                             \
    int _pvtc_sim_sensor_##t##_process(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i) {      \
        return Checked<T>(ctx, slot, i, [&] { return Process<T>(ctx, slot, i); });                \
    }                                                                                             \
    int _pvtc_sim_sensor_##t##_irq_set(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,        \
                                       uint32_t events) {                                         \
        return Checked<T>(ctx, slot, i, [&] {                                                     \
            StateOf<T>(ctx, slot, i).events |= events & PVTC_IRQ_SOURCES;                         \
            return PVTC_OK;                                                                       \
        });                                                                                       \
    }                                                                                             \
    int _pvtc_sim_sensor_##t##_irq_clear(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,      \
                                         uint32_t events) {                                       \
        return Checked<T>(ctx, slot, i, [&] {                                                     \
            StateOf<T>(ctx, slot, i).events_clear |= events & PVTC_IRQ_SOURCES;                   \
            return PVTC_OK;                                                                       \
        });                                                                                       \
    }

// Only VM and DTS get these, as only multi-channel instances keep per-channel alarm events.
#define PVTC_SIM_ALARM_CHANNEL_OPERATIONS(t, T)                                                    \
    int _pvtc_sim_sensor_##t##_irq_alarm_set(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i,   \
                                             uint32_t alarm, uint32_t channels) {                  \
        return Checked<T>(ctx, slot, i, [&] {                                                      \
            if (alarm > kAlarmB) return PVTC_EINVAL;                                               \
            StateOf<T>(ctx, slot, i).alarm_events[alarm] |= kAlarmChannels.Get(channels);          \
            return PVTC_OK;                                                                        \
        });                                                                                        \
    }                                                                                              \
    int _pvtc_sim_sensor_##t##_irq_alarm_clear(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t i, \
                                               uint32_t alarm, uint32_t channels) {                \
        return Checked<T>(ctx, slot, i, [&] {                                                      \
            if (alarm > kAlarmB) return PVTC_EINVAL;                                               \
            StateOf<T>(ctx, slot, i).alarm_clear[alarm] |= kAlarmChannels.Get(channels);           \
            return PVTC_OK;                                                                        \
        });                                                                                        \
    }

extern "C" {

PVTC_SIM_HOOK_TABLES(ts, TsTraits)
PVTC_SIM_HOOK_TABLES(pd, PdTraits)
PVTC_SIM_HOOK_TABLES(vm, VmTraits)
PVTC_SIM_HOOK_TABLES(dts, DtsTraits)

PVTC_SIM_SENSOR_OPERATIONS(ts, TsTraits)
PVTC_SIM_SENSOR_OPERATIONS(pd, PdTraits)
PVTC_SIM_SENSOR_OPERATIONS(vm, VmTraits)
PVTC_SIM_SENSOR_OPERATIONS(dts, DtsTraits)
PVTC_SIM_ALARM_CHANNEL_OPERATIONS(vm, VmTraits)
PVTC_SIM_ALARM_CHANNEL_OPERATIONS(dts, DtsTraits)

int _pvtc_sim_alarm_check(pvtc_alarm_t *alarm, uint32_t value) {
    // A null alarm, or one with equal thresholds, never fires; equal thresholds also disarm it.
    if (alarm == nullptr || alarm->first == alarm->second) {
        if (alarm != nullptr) alarm->armed = 0;
        return 0;
    }
    // Example of a high alarm with first 100 and second 80: a value of 75 arms it, 105 fires once
    // and disarms it, and 110 then stays quiet until the value falls to 80 or below.
    const bool high = alarm->first > alarm->second;
    // A high alarm arms at or below its second threshold and fires at or above its first; a low
    // alarm the other way round. Firing disarms it until the value comes back.
    if (high ? value <= alarm->second : value >= alarm->second) alarm->armed = 1;
    if (alarm->armed != 0 && (high ? value >= alarm->first : value <= alarm->first)) {
        alarm->armed = 0;
        return 1;
    }
    return 0;
}

}  // extern "C"
