// Sensor open and configuration, and the sensor-level SDIF procedures that run, readout,
// interrupts and group queries build on.
#include <string.h>

#include "pvtc_internal.h"

using namespace pvtc_impl;

namespace {

// The configuration words of one instance: word 0 goes to sensor register 1, byte 0 of word 1
// to register 6 (DTS), the low 24 bits of word 2 to register 2 (PD).
struct ConfigWords {
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    uint32_t w2 = 0;
};

// Resolution code of bits 5-6 of a TS or VM word 0; false for a resolution the type lacks.
bool ResolutionCode(uint32_t type, uint8_t resolution, uint32_t *code) {
    // TS: 8, 10, 12 give 2, 1, 0; VM: 8, 10, 12, 14 give 3, 2, 1, 0.
    const uint32_t top = type == PVTC_SENSOR_TS ? 12u : 14u;
    if (resolution < 8 || resolution > top || (resolution & 1u) != 0) return false;
    *code = (top - resolution) / 2u;
    return true;
}

int BuildConfigWords(uint32_t type, const pvtc_equation_t &b, ConfigWords *w) {
    uint32_t code = 0;
    switch (type) {
        case PVTC_SENSOR_TS:
            if (!ResolutionCode(type, b.p.ts.resolution, &code)) return PVTC_E_SENSOR_RESOLUTION;
            w->w0 = kCfgResolution.Of(code);
            return PVTC_OK;
        case PVTC_SENSOR_VM:
            if (!ResolutionCode(type, b.p.vm.resolution, &code)) return PVTC_E_SENSOR_RESOLUTION;
            w->w0 = kCfgResolution.Of(code);
            return PVTC_OK;
        case PVTC_SENSOR_PD: {
            const pvtc_pd_counter_param_t &e = b.p.pd.counter[b.p.pd.selection];
            w->w0 = kCfgPdIpField.Of(b.p.pd.ip_config) | kCfgPdSelection.Of(b.p.pd.selection) |
                    kCfgPdCounterA.Of(e.a) | kCfgPdCounterS.Of(e.s);
            w->w2 = kPdCounterSetting.Of(b.p.pd.reg2);
            return PVTC_OK;
        }
        case PVTC_SENSOR_DTS:
            if (b.p.dts.version != 1) return PVTC_E_UNKNOWN_VERSION;
            w->w0 = kCfgDtsField21.Of(b.p.dts.ip21) | kCfgDtsField20.Of(b.p.dts.ip20);
            w->w1 = kDtsSetting.Of(b.p.dts.reg6);
            return PVTC_OK;
        default:
            return PVTC_E_SENSOR_TYPE;
    }
}

// A PD block can be configured when it names a counter parameter table whose entry at the
// selection fits the 2-bit fields of sensor register 1 (the equations read the entry whole, so
// a wider entry would convert with other parameters than the sensor counts with).
bool PdBlockUsable(const pvtc_equation_t &b, uint32_t selection) {
    return b.p.pd.counter != nullptr && PdCounterEntryFits(b.p.pd.counter[selection]);
}

// The factor row of a signature. A row of another sensor type would give the group another
// type's equations, so the type has to match as well.
const pvtc_factor_t *FactorRow(uint32_t type, uint32_t signature) {
    for (const pvtc_factor_t &row : __pvtc_factors) {
        if (row.signature == signature && row.type == type) return &row;
    }
    return nullptr;
}

// Reads the signature and its inverted twin; the group keeps it once both agree.
int ReadGroupSignature(pvtc_sensors_t *s) {
    uint32_t signature = 0;
    uint32_t inverted = 0;
    int st = _pvtc_sensor_read_signature(s, 0, &signature);
    if (st != PVTC_OK) return st;
    st = _pvtc_sensor_read_signature(s, 1, &inverted);
    if (st != PVTC_OK) return st;
    if ((~inverted & 0xFFFFu) != signature) return PVTC_E_SENSOR_SIGNATURE;
    s->group->signature = signature;
    return PVTC_OK;
}

// Writes the group clock unless an earlier configuration did; a configured group keeps its
// dividers, and the clock of its first configuration.
int SetGroupClock(pvtc_sensors_t *s, uint32_t ipclk, uint32_t sclk) {
    // 64 bits: 512 x sclk does not fit 32 bits for sensor clocks from 2^23 kHz on.
    const uint64_t ip = ipclk;
    const uint64_t sc = sclk;
    if (sclk == 0 || ipclk == 0 || ip < 2 * sc || ip > 512 * sc) return PVTC_EINVAL;
    const uint32_t div = ipclk / sclk - 2u;
    const uint32_t high = div / 2u;
    const uint32_t low = div - high;
    pvtc_group_t *g = s->group;
    if (g->configured != 0) {
        return (low == g->div_low && high == g->div_high) ? PVTC_OK : PVTC_E_SENSOR_REINIT;
    }
    if (div > 509) return PVTC_EINVAL;  // both dividers must fit their byte
    const uint32_t word = kClockHigh.Put(kClockLow.Put(kClockWordBase, low), high);
    if (WriteGroupReg(s, kGrpClock, word) != PVTC_OK) return PVTC_EINVAL;
    g->div_low = low;
    g->div_high = high;
    g->sclk = sclk;
    return PVTC_OK;
}

// Compares one sensor register, read over SDIF, with what configuration last wrote.
int VerifySensorReg(pvtc_sensors_t *s, uint32_t i, uint32_t reg, RegField field,
                    uint32_t expected) {
    uint32_t value = 0;
    const int st = _pvtc_sdif_read(s, i, reg, &value);
    if (st != PVTC_OK) return st;
    return field.Get(value) == expected ? PVTC_OK : PVTC_E_INVALID_CONFIG;
}

int VerifyInstance(pvtc_sensors_t *s, uint32_t i) {
    const pvtc_ip_shadow_t &shadow = s->group->shadow[i];
    int st = _pvtc_sensor_exclude(s, AllBut(s->group, i));
    if (st != PVTC_OK) return st;
    st = VerifySensorReg(s, i, kSensorIpConfig, RegField{0, 32}, shadow.reg1);
    if (st != PVTC_OK) return st;
    if (s->type == PVTC_SENSOR_PD) {
        st = VerifySensorReg(s, i, kSensorPdCounter, RegField{0, 32},
                             kPdCounterWord.Get(shadow.reg2));
    } else if (s->type == PVTC_SENSOR_DTS) {
        // A register-6 read replaces byte 0 of the read-back register only: the other bytes
        // still hold what the register-1 read left there.
        st = VerifySensorReg(s, i, kSensorDts, kDtsSetting, shadow.reg6);
    }
    if (st != PVTC_OK) return st;
    st = _pvtc_sensor_exclude(s, s->complement);
    if (st != PVTC_OK) return st;
    return _pvtc_sensor_idle(s);
}

// Gives instance i its equation block and IP configuration, then proves it by reading back.
int ConfigureInstance(pvtc_sensors_t *s, uint32_t i, const pvtc_equation_t &source, uint32_t sclk,
                      uint32_t channels, uint32_t selection) {
    pvtc_group_t *g = s->group;
    // The group keeps its own copy: the caller's blocks and the factor rows stay as they are.
    pvtc_equation_t &block = g->eq[i];
    block = source;
    if (s->type == PVTC_SENSOR_PD) {
        block.p.pd.selection = static_cast<uint8_t>(selection);
        block.p.pd.frequency = g->sclk * 1000u;
    }
    ConfigWords w;
    int st = BuildConfigWords(s->type, block, &w);
    if (st != PVTC_OK) return st;

    st = _pvtc_sensor_exclude(s, AllBut(g, i));
    if (st != PVTC_OK) return st;
    st = _pvtc_sdif_send(s, kSensorClock, block.reg5_multiplier * sclk / 1000u, kWaitCommand);
    if (st != PVTC_OK) return st;
    if (g->multi_channel) {
        st = _pvtc_sdif_send(s, kSensorChannels, kChannelEnable.Get(channels), kWaitCommand);
        if (st != PVTC_OK) return st;
    }
    st = _pvtc_sensor_select_mode(s, i, 1, kModeMeasure, &w.w0);
    if (st != PVTC_OK) return st;
    g->shadow[i].reg1 = w.w0;
    st = _pvtc_sdif_send(s, kSensorIpConfig, w.w0, kWaitCommand);
    if (st != PVTC_OK) return st;
    if (s->type == PVTC_SENSOR_PD) {
        g->shadow[i].reg2 = kPdCounterWord.Get(w.w2);
        st = _pvtc_sdif_send(s, kSensorPdCounter, g->shadow[i].reg2, kWaitCommand);
        if (st != PVTC_OK) return st;
    }
    if (s->type == PVTC_SENSOR_DTS) {
        g->shadow[i].reg6 = static_cast<uint8_t>(kDtsSetting.Get(w.w1));
        st = _pvtc_sdif_send(s, kSensorDts, g->shadow[i].reg6, kWaitCommand);
        if (st != PVTC_OK) return st;
    }
    st = _pvtc_sdif_wait(s, kWaitCommand);
    if (st != PVTC_OK) return st;
    st = _pvtc_sensor_idle(s);
    if (st != PVTC_OK) return st;
    return VerifyInstance(s, i);
}

}  // namespace

extern "C" {

int _pvtc_sensor_check(const pvtc_sensors_t *s) {
    if (s == nullptr || s->group == nullptr) return PVTC_E_INVALID_GROUP;
    if (s->pvtc == nullptr) return PVTC_E_INVALID_PVTC;
    if (s->type >= PVTC_SENSOR_TYPES) return PVTC_E_SENSOR_TYPE;
    return PVTC_OK;
}

int _pvtc_sensor_select_mode(pvtc_sensors_t *s, uint32_t instance, uint32_t measure, uint32_t mode,
                             uint32_t *word) {
    switch (s->type) {
        case PVTC_SENSOR_TS:
        case PVTC_SENSOR_PD:
        case PVTC_SENSOR_VM:
            *word = kCfgMode.Put(*word, measure != 0 ? kModeMeasure : mode);
            return PVTC_OK;
        case PVTC_SENSOR_DTS:
            // A DTS measures with the coefficient set of its equation block.
            *word =
                kCfgMode.Put(*word, measure != 0 ? s->group->eq[instance].p.dts.coeff_set : mode);
            return PVTC_OK;
        default:
            return PVTC_E_SENSOR_TYPE;
    }
}

int _pvtc_sensor_idle(pvtc_sensors_t *s) {
    const int st =
        _pvtc_sdif_send(s, kSensorControl, GroupCommand(s->group, kCmdIdle), kWaitCommand);
    if (st != PVTC_OK) return st;
    return _pvtc_sdif_wait(s, kWaitCommandAndStart);
}

int _pvtc_sensor_power_off(pvtc_sensors_t *s, uint32_t mask) {
    const int st = _pvtc_sensor_exclude(s, s->complement & ~mask);
    if (st != PVTC_OK) return st;
    return _pvtc_sdif_send(s, kSensorControl, kCmdPowerDown, kWaitCommand);
}

int _pvtc_sensor_start_single(pvtc_sensors_t *s) {
    const int st = _pvtc_sensor_exclude(s, s->complement);
    if (st != PVTC_OK) return st;
    return _pvtc_sdif_send(s, kSensorControl, GroupCommand(s->group, kCmdOneShot), kWaitCommand);
}

int _pvtc_sensor_set_mode_all(pvtc_sensors_t *s, uint32_t measure, uint32_t mode) {
    const int st = ForEachBit(s->mask, [&](uint32_t i) {
        int r = _pvtc_sensor_exclude(s, AllBut(s->group, i));
        if (r != PVTC_OK) return r;
        // The shadow follows what register 1 is given, so that it always names the last write.
        r = _pvtc_sensor_select_mode(s, i, measure, mode, &s->group->shadow[i].reg1);
        if (r != PVTC_OK) return r;
        return _pvtc_sdif_send(s, kSensorIpConfig, s->group->shadow[i].reg1, kWaitCommand);
    });
    if (st != PVTC_OK) return st;
    return _pvtc_sensor_exclude(s, s->complement);
}

int _pvtc_sensor_read_signature(pvtc_sensors_t *s, uint32_t inverted, uint32_t *value) {
    const uint32_t mode = inverted != 0 ? kModeInvertedSignature : kModeSignature;
    const uint32_t i = LowestBit(s->mask);
    int st = _pvtc_sensor_exclude(s, AllBut(s->group, i));
    if (st != PVTC_OK) return st;
    st = _pvtc_sdif_send(s, kSensorIpConfig, kCfgMode.Of(mode), kWaitCommandAndStart);
    if (st != PVTC_OK) return st;
    st = _pvtc_sdif_send(s, kSensorControl, GroupCommand(s->group, kCmdOneShot),
                         kWaitCommandAndStart);
    if (st != PVTC_OK) return st;
    st = _pvtc_sdif_wait(s, kWaitCommandAndStart);
    if (st != PVTC_OK) return st;
    uint32_t rb = 0;
    st = _pvtc_sensor_read_back(s, i, &rb);
    if (st != PVTC_OK) return st;
    if (kReadBackFault.Get(rb) != 0) return PVTC_IP_FAULT;
    if (kReadBackValid.Get(rb) == 0) return PVTC_INVAL_IP_DATA;
    *value = kReadBackValue.Get(rb);
    st = _pvtc_sensor_exclude(s, s->complement);
    if (st != PVTC_OK) return st;
    return _pvtc_sensor_idle(s);
}

int pvtc_sensor_open(pvtc_t *h, uint32_t type, uint8_t index, uint32_t mask, pvtc_sensors_t *s) {
    if (h == nullptr) return PVTC_EINVAL;
    if (s == nullptr) return PVTC_E_INVALID_GROUP;
    if (s->state != PVTC_STATE_FREE) return PVTC_E_INVALID_STATE;
    if (type >= PVTC_SENSOR_TYPES) return PVTC_E_SENSOR_TYPE;
    if (index >= h->groups_per_type[type] || type + index >= 6) return PVTC_E_GROUPS_NUMBER;
    pvtc_group_t *g = h->group_ref[type + index];
    if (g == nullptr) return PVTC_E_GROUPS_NUMBER;
    if (mask == 0 || (mask & ~GroupInstances(g)) != 0) return PVTC_E_SENSOR_NUMBER;
    if ((mask & g->in_use) != 0) return PVTC_E_SENSOR_IN_USE;

    s->pvtc = h;
    s->type = type;
    s->group = g;
    s->factor = nullptr;
    s->mask = mask;
    s->complement = GroupInstances(g) & ~mask;
    s->instance_count = static_cast<uint8_t>(BitCount(mask));
    s->channel_count = 0;
    g->in_use |= mask;
    s->state = PVTC_STATE_OPENED;
    return PVTC_OK;
}

int pvtc_sensor_configure(pvtc_sensors_t *s, uint32_t ipclk, uint32_t sclk,
                          const pvtc_equation_t *blocks, uint32_t block_count, uint32_t channels) {
    int st = _pvtc_sensor_check(s);
    if (st != PVTC_OK) return st;
    if (s->state == PVTC_STATE_FREE) return PVTC_E_INVALID_STATE;
    const uint32_t instances = BitCount(s->mask);
    const bool pd = s->type == PVTC_SENSOR_PD;

    if (blocks != nullptr) {
        if (block_count == 0 || block_count > instances ||
            (block_count != 1 && block_count != instances)) {
            return PVTC_EBADCONF;
        }
        if (pd) {
            for (uint32_t k = 0; k < block_count; ++k) {
                if (blocks[k].p.pd.counter == nullptr) return PVTC_EBADCONF;
            }
        }
    }

    // The channel argument: PD's counter selection, VM's and DTS's channel mask. Channels above
    // 15 do not exist; accepting them would index past the 16-channel tables later.
    uint32_t channel_mask = 1;
    uint32_t selection = 0;
    if (pd) {
        if (channels == 0 || (channels & (channels - 1u)) != 0 || channels > (1u << 30)) {
            return PVTC_E_INVALID_PARAM;
        }
        selection = LowestBit(channels) + 1u;
        if (blocks != nullptr) {
            for (uint32_t k = 0; k < block_count; ++k) {
                if (!PdBlockUsable(blocks[k], selection)) return PVTC_EBADCONF;
            }
        }
    } else if (s->group->multi_channel) {
        if ((channels & ~kChannelEnable.Mask()) != 0) return PVTC_E_INVALID_PARAM;
        channel_mask = channels;
    }

    st = SetGroupClock(s, ipclk, sclk);
    if (st != PVTC_OK) return st;

    if (s->group->signature == 0) {
        st = ReadGroupSignature(s);
        if (st != PVTC_OK) return st;
    }
    const pvtc_factor_t *row = FactorRow(s->type, s->group->signature);
    if (row == nullptr) return PVTC_EINVAL;
    s->factor = row;

    const pvtc_equation_t *source = blocks != nullptr ? blocks : &row->eq;
    if (blocks == nullptr && pd && !PdBlockUsable(row->eq, selection)) return PVTC_EBADCONF;
    const bool per_instance = blocks != nullptr && block_count > 1;
    st = ForEachBit(s->mask, [&](uint32_t i) {
        const int r = ConfigureInstance(s, i, *source, sclk, channels, selection);
        if (per_instance) ++source;
        return r;
    });
    if (st != PVTC_OK) return st;

    // The mask and its count change together, so that a failed configuration never leaves a
    // readout sizing its records by one and placing them by the other.
    s->channel_mask = channel_mask;
    s->channel_count = static_cast<uint8_t>(BitCount(channel_mask));
    (void)_pvtc_sensor_exclude(s, s->complement);
    s->group->configured = 1;
    s->state = PVTC_STATE_CONFIGURED;
    return PVTC_OK;
}

int verify_cfg_registers(pvtc_sensors_t *s, uint32_t instance) {
    const int st = _pvtc_sensor_check(s);
    if (st != PVTC_OK) return st;
    if (s->state == PVTC_STATE_FREE) return PVTC_E_INVALID_STATE;
    if ((Bit(instance) & s->mask) == 0) return PVTC_E_INVALID_PARAM;
    return VerifyInstance(s, instance);
}

}  // extern "C"
