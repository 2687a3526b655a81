// Interrupts, threshold alarms and group queries.
#include <string.h>

#include "pvtc_internal.h"

using namespace pvtc_impl;

namespace {

// Group query items.
constexpr uint32_t kItemDtsCodes = 0;
constexpr uint32_t kItemSampleCounter = 1;
constexpr uint32_t kItemFaultWords = 2;
constexpr uint32_t kItemMinMax = 3;
// kItemNone names no item: pvtc_group_get refuses it, as it refuses any number above kLastItem.
constexpr uint32_t kItemNone = 4;
constexpr uint32_t kItemInstances = 5;
constexpr uint32_t kItemChannels = 6;
constexpr uint32_t kLastItem = 6;

// Number of alarms a record configures, or -1 when the record is refused. Every record is
// checked before any register is written.
int AlarmsOf(const pvtc_sensors_t *s, const pvtc_irq_cfg_t &r) {
    // sources is compared as a number, so any value above PVTC_IRQ_SOURCES is refused. Unmasking
    // an instance that has no source is also refused.
    if (r.sources > PVTC_IRQ_SOURCES) return -1;
    if (r.sources == 0 && r.unmask != 0) return -1;
    uint32_t alarms = 0;
    // On a multi-channel group each alarm source must agree with its channel mask: alarm A is set
    // exactly when alarm_a_channels is non-zero. Every channel must also lie in the sensor's
    // channel_mask. Each channel counts as one alarm, so A channels 0b101 and B channels 0b001
    // give 3.
    if (s->group->multi_channel) {
        const bool a = (r.sources & PVTC_IRQ_ALARM_A) != 0;
        const bool b = (r.sources & PVTC_IRQ_ALARM_B) != 0;
        if (a != (r.alarm_a_channels != 0) || b != (r.alarm_b_channels != 0)) return -1;
        if (((r.alarm_a_channels | r.alarm_b_channels) & ~s->channel_mask) != 0) return -1;
        alarms = BitCount(r.alarm_a_channels) + BitCount(r.alarm_b_channels);
    } else {
        // On a single-channel group each alarm source is a single alarm, so the count is 0, 1 or
        // 2.
        alarms = ((r.sources & PVTC_IRQ_ALARM_A) != 0 ? 1u : 0u) +
                 ((r.sources & PVTC_IRQ_ALARM_B) != 0 ? 1u : 0u);
    }
    // One threshold entry is shared by all alarms; otherwise there must be exactly one entry per
    // alarm. For 3 alarms, a count of 1 or 3 is accepted and 2 is refused.
    if (alarms != 0 &&
        (r.thresholds == nullptr || (r.threshold_count != 1 && r.threshold_count != alarms))) {
        return -1;
    }
    return static_cast<int>(alarms);
}

uint32_t ThresholdWord(const pvtc_irq_threshold_t &t) {
    // Packs the two limits into their own fields of one register word.
    return kThresholdFirst.Of(t.first) | kThresholdSecond.Of(t.second);
}

// Hands out a record's threshold entries: the same one for every alarm when the list has one
// entry, else the next one per alarm. With no alarm source every alarm register gets 0.
class Thresholds {
public:
    // The list is kept only when the record arms alarm A or alarm B; without it, every Next
    // returns 0.
    explicit Thresholds(const pvtc_irq_cfg_t *r)
        : list_(r != nullptr && (r->sources & (PVTC_IRQ_ALARM_A | PVTC_IRQ_ALARM_B)) != 0
                    ? r->thresholds
                    : nullptr),
          count_(r != nullptr ? r->threshold_count : 0) {}
    // Word of the next alarm when it is armed; an unarmed alarm takes no entry. A valid record
    // has one entry, or exactly one per armed alarm, so the list is never overrun.
    uint32_t Next(bool armed) {
        if (list_ == nullptr || !armed) return 0;
        const uint32_t w = ThresholdWord(list_[next_]);
        // With a single entry next_ stays 0, so every armed alarm reuses entry 0.
        if (count_ > 1) ++next_;
        return w;
    }

private:
    const pvtc_irq_threshold_t *list_;
    uint32_t count_;
    uint32_t next_ = 0;
};

// Writes the alarm threshold registers of instance i from record r (none: all 0).
int WriteThresholds(pvtc_sensors_t *s, uint32_t i, const pvtc_irq_cfg_t *r) {
    Thresholds t(r);
    const uint32_t sources = r != nullptr ? r->sources : 0;
    if (!s->group->multi_channel) {
        // Alarm A draws its entry before alarm B. With two entries and both armed, A gets entry 0
        // and B gets entry 1; when only B is armed, B gets entry 0.
        const int st =
            WriteChannelReg(s, i, 0, kChanAlarmA, t.Next((sources & PVTC_IRQ_ALARM_A) != 0));
        if (st != PVTC_OK) return st;
        return WriteChannelReg(s, i, 0, kChanAlarmB, t.Next((sources & PVTC_IRQ_ALARM_B) != 0));
    }
    const uint32_t a_mask = r != nullptr ? r->alarm_a_channels : 0;
    const uint32_t b_mask = r != nullptr ? r->alarm_b_channels : 0;
    // Every channel of channel_mask is written, and unarmed channels get 0. All A registers are
    // written before any B register, so the armed A channels take the first entries and the armed
    // B channels take the ones after.
    int st = ForEachBit(s->channel_mask, [&](uint32_t c) {
        return WriteChannelReg(s, i, c, kChanAlarmA, t.Next((a_mask & Bit(c)) != 0));
    });
    if (st != PVTC_OK) return st;
    return ForEachBit(s->channel_mask, [&](uint32_t c) {
        return WriteChannelReg(s, i, c, kChanAlarmB, t.Next((b_mask & Bit(c)) != 0));
    });
}

// Programs instance i's sources, alarm channels and thresholds from record r (none: all off).
int SetInstanceIrq(pvtc_sensors_t *s, uint32_t i, const pvtc_irq_cfg_t *r) {
    // Reading with no record also clears the instance's pending status and alarm channels. As a
    // result nothing latched under the old settings stays pending once the new ones are written.
    int st = _pvtc_irq_read_instance(s, i, nullptr);
    if (st != PVTC_OK) return st;
    const uint32_t sources = r != nullptr ? r->sources : 0;
    // Fault and data-ready map to enable bits on both group kinds. Alarm enable bits exist here
    // only for single-channel groups; multi-channel alarms go through the per-channel enable
    // registers.
    uint32_t enable =
        kIrqFault.Of(kEventFault.Get(sources)) | kIrqDataReady.Of(kEventDataReady.Get(sources));
    if (s->group->multi_channel) {
        // A failed alarm enable would leave alarms off while reporting them set.
        st = WriteInstanceReg(s, i, kInstAlarmAEnable, r != nullptr ? r->alarm_a_channels : 0);
        if (st != PVTC_OK) return st;
        st = WriteInstanceReg(s, i, kInstAlarmBEnable, r != nullptr ? r->alarm_b_channels : 0);
        if (st != PVTC_OK) return st;
    } else {
        enable |=
            kIrqAlarmA.Of(kEventAlarmA.Get(sources)) | kIrqAlarmB.Of(kEventAlarmB.Get(sources));
    }
    st = WriteInstanceReg(s, i, kInstIrqEnable, enable);
    if (st != PVTC_OK) return st;
    // Thresholds come last, after the sources that use them are enabled.
    return WriteThresholds(s, i, r);
}

// Instances of the sensor's group (all of them, other sensors' too) with an interrupt source.
int InstancesWithSources(pvtc_sensors_t *s, uint32_t *with_sources) {
    *with_sources = 0;
    const bool multi = s->group->multi_channel != 0;
    // On a multi-channel group the alarm bits of the enable register are not counted; its alarm
    // sources are read from the two channel enable registers below.
    const uint32_t enable_bits =
        multi ? kIrqFault.Mask() | kIrqDataReady.Mask()
              : kIrqFault.Mask() | kIrqDataReady.Mask() | kIrqAlarmA.Mask() | kIrqAlarmB.Mask();
    return ForEachBit(GroupInstances(s->group), [&](uint32_t i) {
        uint32_t enable = 0;
        int st = ReadInstanceReg(s, i, kInstIrqEnable, &enable);
        if (st != PVTC_OK) return st;
        bool sources = (enable & enable_bits) != 0;
        if (multi) {
            uint32_t a = 0, b = 0;
            st = ReadInstanceReg(s, i, kInstAlarmAEnable, &a);
            if (st != PVTC_OK) return st;
            st = ReadInstanceReg(s, i, kInstAlarmBEnable, &b);
            if (st != PVTC_OK) return st;
            // Either alarm register with any channel bit set gives the instance a source.
            sources = sources || kAlarmChannels.Get(a | b) != 0;
        }
        if (sources) *with_sources |= Bit(i);
        return PVTC_OK;
    });
}

// Reads an alarm channel status of a multi-channel instance and clears what it reports.
int TakeAlarmChannels(pvtc_sensors_t *s, uint32_t i, uint32_t status_reg, uint32_t clear_reg,
                      uint32_t *channels) {
    // The clear register gets exactly the channels just read, and nothing is written when none was
    // set.
    int st = ReadInstanceReg(s, i, status_reg, channels);
    if (st != PVTC_OK || *channels == 0) return st;
    return WriteInstanceReg(s, i, clear_reg, *channels);
}

// Runs every instance of the sensor once in a readout mode of sensor register 1 and stores the
// read-back field of each instance (while `count` lasts). A read-back with the fault bit ends
// the readout with PVTC_IP_FAULT, the instances still in that mode.
int ModeReadout(pvtc_sensors_t *s, uint32_t mode, uint32_t *out, uint32_t count) {
    // The steps run in this order: shut out the complement, idle, switch every instance to the
    // readout mode, start one conversion, then read back. The measure mode and idle are restored
    // only after every read-back has succeeded.
    int st = _pvtc_sensor_exclude(s, s->complement);
    if (st != PVTC_OK) return st;
    st = _pvtc_sensor_idle(s);
    if (st != PVTC_OK) return st;
    st = _pvtc_sensor_set_mode_all(s, 0, mode);
    if (st != PVTC_OK) return st;
    // The state is set before any step that can fail, so an error return leaves the sensor in
    // GROUP_READOUT.
    s->state = PVTC_STATE_GROUP_READOUT;
    const bool dts_code = mode == kModeDtsCode;
    if (dts_code) {
        st = _pvtc_sdif_send(s, kSensorPdCounter, 0x101, kWaitCommand);
        if (st != PVTC_OK) return st;
    }
    st = _pvtc_sensor_start_single(s);
    if (st != PVTC_OK) return st;
    st = _pvtc_sdif_wait(s, kWaitCommandAndStart);
    if (st != PVTC_OK) return st;
    uint32_t k = 0;
    st = ForEachBit(s->mask, [&](uint32_t i) {
        // Once count entries are stored, the rest of the instances are passed over; out never gets
        // more than count entries.
        if (k >= count) return PVTC_OK;
        uint32_t rb = 0;
        const int r = _pvtc_sensor_read_back(s, i, &rb);
        if (r != PVTC_OK) return r;
        if (dts_code) {
            // DTS codes are stored without looking at the fault bit, which only the other readout
            // modes check.
            out[k++] = kReadBackDtsCode.Get(rb);
        } else {
            if (kReadBackFault.Get(rb) != 0) return PVTC_IP_FAULT;
            out[k++] = kReadBackValue.Get(rb);
        }
        return PVTC_OK;
    });
    if (st != PVTC_OK) return st;
    if (dts_code) {
        // The command sent before the readout is undone with 0 before the instances return to
        // measure mode.
        st = _pvtc_sdif_send(s, kSensorPdCounter, 0, kWaitCommand);
        if (st != PVTC_OK) return st;
    }
    st = _pvtc_sensor_set_mode_all(s, 1, kModeMeasure);
    if (st != PVTC_OK) return st;
    return _pvtc_sensor_idle(s);
}

// Stores one record per instance and channel pair, in instance-major order, and resets the minimum
// and maximum of each pair once it has been read, so the next read starts afresh.
int ReadMinMax(pvtc_sensors_t *s, pvtc_minmax_t *out, uint32_t count) {
    uint32_t k = 0;
    return ForEachBit(s->mask, [&](uint32_t i) {
        return ForEachBit(s->channel_mask, [&](uint32_t c) {
            if (k >= count) return PVTC_OK;
            uint32_t word = 0;
            int st = ReadChannelReg(s, i, c, kChanMinMax, &word);
            if (st != PVTC_OK) return st;
            // Bytes 2 and 3 of the record stay as the caller had them.
            out[k].instance = static_cast<uint8_t>(i);
            out[k].channel = static_cast<uint8_t>(c);
            out[k].minmax = word;
            ++k;
            // The record is already stored when the reset is attempted, so a failed reset returns
            // with that pair counted in k.
            return WriteChannelReg(s, i, c, kChanMinMaxReset,
                                   kResetMinimum.Of(1) | kResetMaximum.Of(1));
        });
    });
}

}  // namespace

extern "C" {

int _pvtc_irq_check(const pvtc_sensors_t *s) {
    // Checked in this order: sensor and group, controller, group type, then the configured state.
    if (s == nullptr || s->group == nullptr) return PVTC_E_INVALID_GROUP;
    if (s->pvtc == nullptr) return PVTC_E_INVALID_PVTC;
    if (s->group->type >= PVTC_SENSOR_TYPES) return PVTC_E_SENSOR_TYPE;
    return RequireConfigured(s);
}

// This is a read-modify-write of the global enable register: only this type's bit changes, and its
// old value can be returned so the caller can restore it.
int _pvtc_irq_type_enable(pvtc_sensors_t *s, uint32_t value, uint32_t *previous) {
    const RegField bit = IrqRegsOf(s->group->type).enable;
    uint32_t word = 0;
    const int st = _pvtc_read(s->pvtc, kRegGlobalIrqEnable, &word);
    if (st != PVTC_OK) return st;
    if (previous != nullptr) *previous = bit.Get(word);
    return _pvtc_write(s->pvtc, kRegGlobalIrqEnable, bit.Put(word, value));
}

int _pvtc_irq_read_instance(pvtc_sensors_t *s, uint32_t instance, pvtc_irq_status_t *record) {
    uint32_t status = 0;
    int st = ReadInstanceReg(s, instance, kInstIrqStatus, &status);
    if (st != PVTC_OK) return st;
    // The clear register gets the same bits that were read, so only the events reported here are
    // cleared.
    if (status != 0) {
        st = WriteInstanceReg(s, instance, kInstIrqClear, status);
        if (st != PVTC_OK) return st;
    }
    // Hardware status bits are translated into the event flag layout. For a multi-channel group
    // the alarm flags are also set from the channel status registers.
    uint32_t flags =
        kEventFault.Of(kIrqFault.Get(status)) | kEventDataReady.Of(kIrqDataReady.Get(status)) |
        kEventAlarmA.Of(kIrqAlarmA.Get(status)) | kEventAlarmB.Of(kIrqAlarmB.Get(status));
    uint32_t a = 0, b = 0;
    if (s->group->multi_channel) {
        st = TakeAlarmChannels(s, instance, kInstAlarmAStatus, kInstAlarmAClear, &a);
        if (st != PVTC_OK) return st;
        st = TakeAlarmChannels(s, instance, kInstAlarmBStatus, kInstAlarmBClear, &b);
        if (st != PVTC_OK) return st;
        if (a != 0) flags |= PVTC_IRQ_ALARM_A;
        if (b != 0) flags |= PVTC_IRQ_ALARM_B;
    }
    if (record != nullptr) {
        // The record is zeroed first, so its alarm channel fields are 0 for a single-channel
        // group.
        memset(record, 0, sizeof *record);
        record->flags = static_cast<uint8_t>(flags);
        record->alarm_a_channels = a;
        record->alarm_b_channels = b;
    }
    return PVTC_OK;
}

int _pvtc_sensor_irq_clear(pvtc_t *h, uint32_t type, uint8_t index) {
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    if (type >= PVTC_SENSOR_TYPES) return PVTC_E_SENSOR_TYPE;
    // Both the group count of the type and the reference table must admit the index.
    if (index >= h->groups_per_type[type] || h->group_ref[type + index] == nullptr) {
        return PVTC_E_GROUPS_NUMBER;
    }
    const pvtc_group_t *g = h->group_ref[type + index];
    // Only instances that are both in use and in the group are cleared. A single-channel instance
    // clears all four events in one write; a multi-channel one clears fault and data-ready, then
    // every channel of alarm A and of alarm B.
    return ForEachBit(g->in_use & GroupInstances(g), [&](uint32_t i) {
        if (!g->multi_channel) {
            return _pvtc_write_instance_register(
                h, g, i, kInstIrqClear,
                kIrqFault.Mask() | kIrqDataReady.Mask() | kIrqAlarmA.Mask() | kIrqAlarmB.Mask());
        }
        int st = _pvtc_write_instance_register(h, g, i, kInstIrqClear,
                                               kIrqFault.Mask() | kIrqDataReady.Mask());
        if (st != PVTC_OK) return st;
        st = _pvtc_write_instance_register(h, g, i, kInstAlarmAClear, kAlarmChannels.Mask());
        if (st != PVTC_OK) return st;
        return _pvtc_write_instance_register(h, g, i, kInstAlarmBClear, kAlarmChannels.Mask());
    });
}

int pvtc_clear_irqs(pvtc_t *h, uint8_t global) {
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    // A handle that was never opened has no transport to reach registers with.
    if (h->cfg.transport == nullptr) return PVTC_E_NO_IMPLEMENTED;
    uint32_t saved = 0;
    int st = PVTC_OK;
    // With global set, interrupts are held off while clearing and the saved value is written back
    // afterwards. An error in between returns with the global enable still 0.
    if (global != 0) {
        st = _pvtc_read(h, kRegGlobalIrqEnable, &saved);
        if (st != PVTC_OK) return st;
        st = _pvtc_write(h, kRegGlobalIrqEnable, 0);
        if (st != PVTC_OK) return st;
    }
    // Covers every group of every type, not only the groups of one sensor.
    for (uint32_t type = 0; type < PVTC_SENSOR_TYPES; ++type) {
        for (uint32_t index = 0; index < h->groups_per_type[type]; ++index) {
            st = _pvtc_sensor_irq_clear(h, type, static_cast<uint8_t>(index));
            if (st != PVTC_OK) return st;
        }
    }
    if (global != 0) return _pvtc_write(h, kRegGlobalIrqEnable, saved);
    return PVTC_OK;
}

int pvtc_sensor_irq_set(pvtc_sensors_t *s, const pvtc_irq_cfg_t *cfg, uint32_t count,
                        uint8_t global) {
    int st = _pvtc_irq_check(s);
    if (st != PVTC_OK) return st;
    if (cfg != nullptr) {
        // A count of 1 applies one record to every instance of the sensor; any other count must
        // equal the number of instances. All records are validated before the first register
        // write.
        if (count != 1 && count != BitCount(s->mask)) return PVTC_E_INVALID_CONFIG;
        for (uint32_t k = 0; k < count; ++k) {
            if (AlarmsOf(s, cfg[k]) < 0) return PVTC_E_INVALID_CONFIG;
        }
    }
    if (global != 0) {
        // The type's line stays off during programming; the last step decides whether it comes
        // back on.
        st = _pvtc_irq_type_enable(s, 0, nullptr);
        if (st != PVTC_OK) return st;
    }
    const IrqTypeRegs regs = IrqRegsOf(s->group->type);
    uint32_t masked = 0;
    // The whole mask word is read so that instances outside this sensor keep their mask bits.
    st = _pvtc_read(s->pvtc, regs.mask, &masked);
    if (st != PVTC_OK) return st;

    const pvtc_irq_cfg_t *r = cfg;
    st = ForEachBit(s->mask, [&](uint32_t i) {
        const int w = SetInstanceIrq(s, i, r);
        if (w != PVTC_OK) return w;
        // unmask clears the instance's bit, and anything else sets it. With no records at all,
        // every instance of the sensor is masked and loses its sources.
        masked = (r != nullptr && r->unmask != 0) ? masked & ~Bit(i) : masked | Bit(i);
        // r moves on only when there is one record per instance.
        if (cfg != nullptr && count > 1) ++r;
        return PVTC_OK;
    });
    if (st != PVTC_OK) return st;

    uint32_t with_sources = 0;
    st = InstancesWithSources(s, &with_sources);
    if (st != PVTC_OK) return st;
    // For example, a mask of 0b0110 with sources on 0b0011 writes 0b0010, and the line below is on
    // because instance 0 has a source and is unmasked.
    st = _pvtc_write(s->pvtc, regs.mask, masked & with_sources);
    if (st != PVTC_OK) return st;
    // The type's line is on while some instance with a source is unmasked.
    return _pvtc_irq_type_enable(s, (with_sources & ~masked) != 0 ? 1 : 0, nullptr);
}

// Records are filled in mask order, up to count. With global set, the type's line is off during
// the read and is then put back to its previous value.
int pvtc_sensor_irq_get(pvtc_sensors_t *s, pvtc_irq_status_t *out, uint32_t count, uint8_t global) {
    int st = _pvtc_irq_check(s);
    if (st != PVTC_OK) return st;
    if (out == nullptr || count == 0) return PVTC_E_INVALID_PARAM;
    uint32_t previous = 0;
    if (global != 0) {
        st = _pvtc_irq_type_enable(s, 0, &previous);
        if (st != PVTC_OK) return st;
    }
    uint32_t raw = 0;
    // The raw register is read once. Only instances flagged in it are read and cleared; the others
    // get a zeroed record.
    st = _pvtc_read(s->pvtc, IrqRegsOf(s->group->type).raw, &raw);
    if (st != PVTC_OK) return st;
    uint32_t k = 0;
    st = ForEachBit(s->mask, [&](uint32_t i) {
        if (k >= count) return PVTC_OK;
        pvtc_irq_status_t &rec = out[k++];
        if ((raw & Bit(i)) != 0) return _pvtc_irq_read_instance(s, i, &rec);
        memset(&rec, 0, sizeof rec);
        return PVTC_OK;
    });
    if (st != PVTC_OK) return st;
    if (global != 0) return _pvtc_irq_type_enable(s, previous, nullptr);
    return PVTC_OK;
}

int pvtc_group_get(pvtc_sensors_t *s, uint32_t item, uint32_t *out, uint32_t count, uint64_t size) {
    int st = _pvtc_sensor_check(s);
    if (st != PVTC_OK) return st;
    if (out == nullptr) return PVTC_EINVAL;
    // Checked in this order: sensor, buffer, item, buffer size, sensor type for DTS codes, then
    // the configured state.
    if (item > kLastItem || item == kItemNone) return PVTC_E_NO_IMPLEMENTED;
    // The caller's buffer size in bytes must be exactly what the item fills.
    const uint64_t n = count;
    // Word items need 4 bytes each, min/max records 8 each, and the two summary items exactly two
    // words. Three fault words need size 12; three min/max records need 24.
    bool size_ok = count != 0 && size == 4 * n;
    if (item == kItemMinMax) size_ok = count != 0 && size == 8 * n;
    if (item == kItemInstances || item == kItemChannels) size_ok = count == 1 && size == 8;
    if (!size_ok) return PVTC_EINVAL;
    if (item == kItemDtsCodes && s->type != PVTC_SENSOR_DTS) return PVTC_E_SENSOR_TYPE;
    st = RequireConfigured(s);
    if (st != PVTC_OK) return st;

    switch (item) {
        case kItemDtsCodes:
            return ModeReadout(s, kModeDtsCode, out, count);
        case kItemSampleCounter:
            // Only out[0] is written, whatever count is.
            return ReadGroupReg(s, kGrpCounter, &out[0]);
        case kItemFaultWords:
            return ModeReadout(s, kModeFaultWord, out, count);
        case kItemMinMax:
            return ReadMinMax(s, reinterpret_cast<pvtc_minmax_t *>(out), count);
        case kItemInstances:
            // Two words: the number of instances, then their mask.
            out[0] = BitCount(s->mask);
            out[1] = s->mask;
            return PVTC_OK;
        default:  // kItemChannels
            out[0] = BitCount(s->channel_mask);
            out[1] = s->channel_mask;
            return PVTC_OK;
    }
}

// The item is unnamed and data is only checked for null, so every call that passes the checks
// returns PVTC_E_NO_IMPLEMENTED.
int pvtc_group_set(pvtc_sensors_t *s, uint32_t, const void *data) {
    const int st = _pvtc_sensor_check(s);
    if (st != PVTC_OK) return st;
    if (data == nullptr) return PVTC_EINVAL;
    return PVTC_E_NO_IMPLEMENTED;  // no group item can be set
}

}  // extern "C"
