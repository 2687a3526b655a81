// Controller open and close, versions, and the chunked wait used by every timed operation.
#include "pvtc_internal.h"

#include <string.h>

using namespace pvtc_impl;

namespace {

// Forms the next group record from a count byte of the IP configuration register.
void FormGroup(pvtc_t *h, uint32_t type, uint32_t instances) {
    pvtc_group_t &g = h->groups[h->group_count++];
    g.type = type;
    g.multi_channel = IsMultiChannel(type) ? 1 : 0;
    g.instances = instances;
    memset(g.channels, 0, sizeof g.channels);
    if (g.multi_channel) {
        for (uint32_t i = 0; i < instances; ++i) g.channels[i] = PVTC_CHANNELS_PER_INSTANCE;
    }
}

// Places the groups after the common block on absolute addresses; each group's common block
// is aligned to its unit, and its instance blocks follow at its stride.
void PlaceGroups(pvtc_t *h) {
    uintptr_t o = reinterpret_cast<uintptr_t>(h->base) + kCommonBlockSize;
    for (uint32_t k = 0; k < h->group_count; ++k) {
        pvtc_group_t &g = h->groups[k];
        const uintptr_t unit = GroupUnit(g.type);
        g.stride = GroupStride(g.type);
        g.common_addr = unit * ((o + unit - 4) / unit);
        g.instance0_addr = g.common_addr + g.stride;
        o = g.common_addr + static_cast<uintptr_t>(g.stride) * (g.instances + 1);
    }
}

// The fields of a handle that open changes before the transport's init has taken the handle.
struct Binding {
    pvtc_config_t cfg;
    void *base;
    uint32_t group_count;
    uint32_t groups_per_type[5];

    static Binding Of(const pvtc_t *h) {
        Binding b;
        memcpy(&b.cfg, &h->cfg, sizeof b.cfg);
        b.base = h->base;
        b.group_count = h->group_count;
        memcpy(b.groups_per_type, h->groups_per_type, sizeof b.groups_per_type);
        return b;
    }
    void Restore(pvtc_t *h) const {
        memcpy(&h->cfg, &cfg, sizeof cfg);
        h->base = base;
        h->group_count = group_count;
        memcpy(h->groups_per_type, groups_per_type, sizeof groups_per_type);
    }
};

// The part of open after the transport is bound: groups from the IP configuration, their
// placement, the scratch test and the information record.
int DiscoverAndProve(pvtc_t *h, pvtc_info_t *info) {
    uint32_t ipcfg = 0;
    (void)_pvtc_read(h, kRegIpConfig, &ipcfg);
    const uint32_t first = kIpConfigFirst.Get(ipcfg);
    const uint32_t pd = kIpConfigPd.Get(ipcfg);
    const uint32_t vm = kIpConfigVm.Get(ipcfg);
    // A group's tables hold 24 instances; a controller claiming more cannot be driven.
    if (first > PVTC_MAX_INSTANCES || pd > PVTC_MAX_INSTANCES || vm > PVTC_MAX_INSTANCES) {
        return PVTC_INVAL_IP_DATA;
    }
    const bool first_is_ts = (h->cfg.first_kind & 0xFFu) == 0;

    if (first != 0 && first_is_ts) FormGroup(h, PVTC_SENSOR_TS, first);
    if (pd != 0) FormGroup(h, PVTC_SENSOR_PD, pd);
    if (vm != 0) FormGroup(h, PVTC_SENSOR_VM, vm);
    if (first != 0 && !first_is_ts) FormGroup(h, PVTC_SENSOR_DTS, first);

    memset(h->group_ref, 0, sizeof h->group_ref);
    for (uint32_t k = 0; k < h->group_count; ++k) {
        pvtc_group_t &g = h->groups[k];
        g.index = static_cast<uint8_t>(h->groups_per_type[g.type]);
        h->group_ref[g.type + g.index] = &g;
        ++h->groups_per_type[g.type];
    }
    PlaceGroups(h);

    uint32_t readback = 0;
    if (_pvtc_write(h, kRegScratch, kScratchPattern) != PVTC_OK ||
        _pvtc_read(h, kRegScratch, &readback) != PVTC_OK || readback != kScratchPattern) {
        return PVTC_EINIT;
    }

    if (info != nullptr) {
        uint32_t id = 0;
        const int st = _pvtc_read(h, kRegIpId, &id);
        if (st != PVTC_OK) return st;
        memset(info, 0, sizeof *info);
        info->id_field0 = kIpIdField0.Get(id);
        info->id_field1 = kIpIdField1.Get(id);
        info->id_field2 = kIpIdField2.Get(id);
        info->id_field3 = kIpIdField3.Get(id);
        info->groups = static_cast<uint8_t>(h->group_count);
        for (uint32_t k = 0; k < h->group_count; ++k) {
            info->group[k].type = h->groups[k].type;
            info->group[k].instances = static_cast<uint8_t>(h->groups[k].instances);
            memcpy(info->group[k].channels, h->groups[k].channels, PVTC_MAX_INSTANCES);
        }
    }

    for (uint32_t k = 0; k < h->group_count; ++k) {
        pvtc_group_t &g = h->groups[k];
        g.in_use = 0;
        g.div_low = 0;
        g.div_high = 0;
        g.configured = 0;
        g.signature = 0;
    }
    return PVTC_OK;
}

}  // namespace

extern "C" {

const pvtc_config_t __pvtc_config_direct_ts = {0, 5000, 1000, nullptr, nullptr, nullptr};
const pvtc_config_t __pvtc_config_direct_dts = {1, 5000, 1000, nullptr, nullptr, nullptr};

uint32_t pvtc_library_version(void) { return PVTC_LIBRARY_VERSION; }

int pvtc_transport_version(const pvtc_t *h) {
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    const pvtc_transport_t *t = h->cfg.transport;
    if (t == nullptr || t->version == 0) return PVTC_E_UNKNOWN_VERSION;
    return static_cast<int>(t->version);
}

int pvtc_open(pvtc_t *h, const pvtc_config_t *cfg, pvtc_info_t *info) {
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    if (cfg == nullptr) return PVTC_EINVAL;

    // What open changes before the transport takes the handle. An open refused up to then
    // (unusable transport, or init refusing, as the simulator does for a handle it still
    // serves) puts it back: a controller that is open stays usable.
    const bool was_bound = h->base != nullptr;
    const Binding before = Binding::Of(h);

    h->base = nullptr;
    memmove(&h->cfg, cfg, sizeof h->cfg);
    // Groups of an earlier open describe a map that is no longer bound.
    h->group_count = 0;
    memset(h->groups_per_type, 0, sizeof h->groups_per_type);
    if (h->cfg.transport == nullptr) h->cfg.transport = &__pvtc_direct_transport;

    const pvtc_transport_t *t = h->cfg.transport;
    int st = PVTC_OK;
    if (t->init == nullptr || t->read32 == nullptr || t->write32 == nullptr || t->wait == nullptr) {
        st = PVTC_E_NO_IMPLEMENTED;
    } else if (t->wait_step == 0) {
        st = PVTC_E_INVALID_PARAM;
    } else {
        st = t->init(h);
    }
    if (st != PVTC_OK) {
        if (was_bound) before.Restore(h);
        return st;
    }
    st = DiscoverAndProve(h, info);
    // A failed open must not keep what init bound (a simulator context is a scarce resource).
    if (st != PVTC_OK && t->close != nullptr) (void)t->close(h);
    return st;
}

int pvtc_close(pvtc_t *h) {
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    const pvtc_transport_t *t = h->cfg.transport;
    if (t == nullptr || t->close == nullptr) return PVTC_E_NO_IMPLEMENTED;
    return t->close(h);
}

int _pvtc_wait(pvtc_t *h, uint32_t units, const uint32_t *stop, uint32_t *left) {
    const pvtc_transport_t *t = h->cfg.transport;
    const uint32_t step = t->wait_step;
    int st = PVTC_OK;
    // The stop flag is looked at before every chunk; the last chunk is what is left.
    while (stop == nullptr || *stop == 0) {
        const uint32_t chunk = WaitChunk(step, units);
        st = t->wait(h, chunk);
        units -= chunk;
        if (units == 0 || st != PVTC_OK) break;
    }
    if (left != nullptr) *left = units;
    return st;
}

int pvtc_wait(pvtc_t *h, uint32_t units, const uint32_t *stop, uint32_t *left) {
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    const pvtc_transport_t *t = h->cfg.transport;
    if (t == nullptr || t->wait == nullptr) return PVTC_E_NO_IMPLEMENTED;
    return _pvtc_wait(h, units, stop, left);
}

}  // extern "C"
