// Sensor run, readout of the samples into value records, and the control operations.
#include <string.h>

#include "pvtc_internal.h"

using namespace pvtc_impl;

namespace {

constexpr uint32_t kModeReadyOnly = 1;
constexpr uint32_t kModeWait = 2;

// Sensor checked and in at least the configured state.
int CheckConfigured(const pvtc_sensors_t *s) {
    const int st = _pvtc_sensor_check(s);
    if (st != PVTC_OK) return st;
    return RequireConfigured(s);
}

uint32_t SampleReg(const pvtc_group_t *g, uint32_t channel) {
    return g->multi_channel ? kInstSampleMulti + 4u * channel : kInstSampleSingle;
}

// Index of the record of instance i, channel c: the sensor's instances below i fill `channels`
// records each, and its channels below c come first within the instance.
uint32_t RecordIndex(const pvtc_sensors_t *s, uint32_t i, uint32_t c) {
    return BitCount(s->channel_mask) * BitCount(s->mask & (Bit(i) - 1u)) +
           BitCount(s->channel_mask & (Bit(c) - 1u));
}

// What one readout call keeps per instance: the channels still to read and, in the waiting
// mode, the wait units left before the instance has waited too long for its next channel.
struct Collection {
    uint32_t pending_instances = 0;
    uint32_t pending[PVTC_MAX_INSTANCES] = {};
    uint32_t budget[PVTC_MAX_INSTANCES] = {};

    void Done(uint32_t i, uint32_t c) {
        pending[i] &= ~Bit(c);
        if (pending[i] == 0) Drop(i);
    }
    void Drop(uint32_t i) { pending_instances &= ~Bit(i); }
    // One step of waiting charged to instance i.
    int Charge(uint32_t i, uint32_t step) {
        if (budget[i] == 0) return PVTC_ETIMEOUT;
        budget[i] = (step == 0 || budget[i] < step) ? 0 : budget[i] - step;
        return PVTC_OK;
    }
};

// One pass over the pending instances: one channel per instance at most.
int CollectPass(pvtc_sensors_t *s, pvtc_sensor_value_t *out, uint32_t mode, uint32_t step,
                Collection &col) {
    const pvtc_group_t *g = s->group;
    const bool waits_for_data = mode == kModeReadyOnly || mode == kModeWait;
    return ForEachBit(col.pending_instances, [&](uint32_t i) {
        uint32_t channel = LowestBit(col.pending[i]);
        uint32_t ready = 0;
        if (waits_for_data) {
            uint32_t dr = 0;
            int st = ReadInstanceReg(
                s, i, g->multi_channel ? kInstDataReadyMulti : kInstDataReadySingle, &dr);
            if (st != PVTC_OK) return st;
            ready = kDataReady.Get(dr);
            if (ready == 0) {
                if (mode == kModeReadyOnly) {
                    col.Drop(i);
                    return PVTC_OK;
                }
                return col.Charge(i, step);
            }
            channel = 0;
            if (g->multi_channel) {
                uint32_t rb = 0;
                st = _pvtc_sensor_read_back(s, i, &rb);
                if (st != PVTC_OK) return st;
                channel = kReadBackChannel.Get(rb);
            }
        }
        if ((col.pending[i] & Bit(channel)) == 0) {
            // The controller names a channel already taken. Waiting may bring the next one;
            // taking only what is ready, nothing more will come for this instance.
            if (mode == kModeReadyOnly) {
                col.Drop(i);
                return PVTC_OK;
            }
            return col.Charge(i, step);
        }
        pvtc_sensor_value_t &r = out[RecordIndex(s, i, channel)];
        const int st = _pvtc_sensor_read_sample(s, i, channel, &r);
        if (st != PVTC_OK) return st;
        r.flags = static_cast<uint8_t>((r.flags & ~PVTC_VALUE_DATA_READY) |
                                       (ready != 0 ? PVTC_VALUE_DATA_READY : 0u));
        col.Done(i, channel);
        if (mode == kModeWait) col.budget[i] = g->eq[i].wait_budget;
        return PVTC_OK;
    });
}

}  // namespace

extern "C" {

int _pvtc_sensor_read_sample(pvtc_sensors_t *s, uint32_t instance, uint32_t channel,
                             pvtc_sensor_value_t *record) {
    if (record == nullptr) return PVTC_EINVAL;
    if ((Bit(channel) & s->channel_mask) == 0) return PVTC_E_INVALID_CHANNEL;
    record->instance = static_cast<uint8_t>(instance);
    record->channel = static_cast<uint8_t>(channel);
    uint32_t sample = 0;
    if (ReadInstanceReg(s, instance, SampleReg(s->group, channel), &sample) != PVTC_OK) {
        record->flags |= PVTC_VALUE_READ_FAILED;
        return PVTC_OK;
    }
    if (kSampleSignature.Get(sample) != 0) record->flags |= PVTC_VALUE_SIGNATURE;
    if (kSampleFault.Get(sample) != 0) {
        record->flags |= PVTC_VALUE_FAULT;
    } else {
        record->value = kSampleValue.Get(sample);
        record->flags |= PVTC_VALUE_VALID;
    }
    return PVTC_OK;
}

int pvtc_sensor_run(pvtc_sensors_t *s, uint8_t continuous) {
    int st = CheckConfigured(s);
    if (st != PVTC_OK) return st;
    st = _pvtc_sensor_exclude(s, s->complement);
    if (st != PVTC_OK) return st;
    if (s->channel_mask == 0) return PVTC_E_INVALID_CHANNEL;
    // Reading a sample clears a data-ready bit left from an earlier conversion, so that the
    // readout waits for this run's data. A failed read only marks the discarded record.
    const uint32_t first_channel = LowestBit(s->channel_mask);
    (void)ForEachBit(s->mask, [&](uint32_t i) {
        pvtc_sensor_value_t scratch{};
        return _pvtc_sensor_read_sample(s, i, first_channel, &scratch);
    });
    const uint32_t cmd = continuous != 0 ? kCmdContinuous : kCmdOneShot;
    st = _pvtc_sdif_send(s, kSensorControl, GroupCommand(s->group, cmd), kWaitCommandAndStart);
    if (st != PVTC_OK) return st;
    s->state = PVTC_STATE_RUNNING;
    return PVTC_OK;
}

int pvtc_sensor_get_values(pvtc_sensors_t *s, pvtc_sensor_value_t *out, uint32_t count,
                           uint32_t mode) {
    if (out == nullptr) return PVTC_EINVAL;
    int st = _pvtc_sensor_check(s);
    if (st != PVTC_OK) return st;
    if (s->state != PVTC_STATE_RUNNING) return PVTC_E_INVALID_STATE;
    if (static_cast<uint64_t>(BitCount(s->mask)) * BitCount(s->channel_mask) > count) {
        return PVTC_EINVAL;
    }
    if (s->channel_mask == 0) return PVTC_OK;

    pvtc_t *h = s->pvtc;
    const uint32_t step = h->cfg.transport->wait_step;
    Collection col;
    col.pending_instances = s->mask;
    (void)ForEachBit(s->mask, [&](uint32_t i) {
        col.pending[i] = s->channel_mask;
        col.budget[i] = s->group->eq[i].wait_budget;
        return PVTC_OK;
    });
    for (;;) {
        st = CollectPass(s, out, mode, step, col);
        if (st != PVTC_OK) return st;
        if (col.pending_instances == 0) return PVTC_OK;
        if (mode == kModeWait) {
            st = _pvtc_wait(h, step, nullptr, nullptr);
            if (st != PVTC_OK) return st;
        }
    }
}

int pvtc_sensor_stop(pvtc_sensors_t *s, uint8_t with_stop_bit) {
    int st = _pvtc_sensor_check(s);
    if (st != PVTC_OK) return st;
    // The exclusion register is written before the state is tested, so a sensor that is only
    // opened still narrows the group's SDIF traffic to its own instances.
    st = _pvtc_sensor_exclude(s, s->complement);
    if (st != PVTC_OK) return st;
    st = RequireConfigured(s);
    if (st != PVTC_OK) return st;
    return _pvtc_sdif_send(s, kSensorControl, with_stop_bit != 0 ? kCmdStop : kCmdIdle,
                           kWaitCommand);
}

int pvtc_sensor_power_down(pvtc_sensors_t *s) {
    const int st = CheckConfigured(s);
    if (st != PVTC_OK) return st;
    return _pvtc_sensor_power_off(s, s->mask);
}

int pvtc_sensor_halt(pvtc_sensors_t *s) {
    const int st = CheckConfigured(s);
    if (st != PVTC_OK) return st;
    return WriteGroupReg(s, kGrpHalt, kHaltAbort.Of(1));
}

int pvtc_sensor_sample_counter_ctrl(pvtc_sensors_t *s, uint32_t stop, uint32_t saturate,
                                    uint32_t freeze) {
    const int st = CheckConfigured(s);
    if (st != PVTC_OK) return st;
    return WriteGroupReg(
        s, kGrpCounterCtrl,
        kCounterStop.Of(stop) | kCounterSaturate.Of(saturate) | kCounterFreeze.Of(freeze));
}

int pvtc_sensor_sample_counter_clear(pvtc_sensors_t *s) {
    const int st = CheckConfigured(s);
    if (st != PVTC_OK) return st;
    return WriteGroupReg(s, kGrpCounterClear, kCounterClear.Of(1));
}

int pvtc_sensor_close(pvtc_sensors_t *s) {
    int st = _pvtc_sensor_check(s);
    if (st != PVTC_OK) return st;
    if (s->state == PVTC_STATE_FREE) return PVTC_E_INVALID_STATE;
    st = _pvtc_sensor_power_off(s, s->mask);
    // A sensor that was never configured started nothing. Its power-down is refused when the
    // group's clock was never written, and holding its instances for that would keep them
    // from every later sensor.
    if (st != PVTC_OK && s->state != PVTC_STATE_OPENED) return st;
    pvtc_group_t *g = s->group;
    g->in_use &= ~s->mask;
    (void)ForEachBit(s->mask, [&](uint32_t i) {
        memset(g->eq[i].p.raw, 0, sizeof g->eq[i].p.raw);
        return PVTC_OK;
    });
    memset(s, 0, sizeof *s);
    s->type = PVTC_SENSOR_CLOSED;
    return PVTC_OK;
}

}  // extern "C"
