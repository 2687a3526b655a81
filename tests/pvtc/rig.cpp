/*
 * Builds the two test rigs and the helpers the transport-independent tests share. MemoryRig zeroes
 * its window, writes an IP configuration word from the requested group counts, opens the handle
 * over that memory and then attaches the fake device. SimRig instead passes a simulator parameter
 * block to pvtc_open, closing any simulator context still bound to the handle before it reopens.
 * Both rigs reset the transport's counters after opening. OpenConfigured and SdifTrace then drive
 * sensors and decode the logged traffic on any rig that AllRigs returns.
 */
#include "rig.h"

#include <cstdio>

namespace pvtctest {

// Later GroupSpecs of the same type overwrite earlier ones, and the type indexes arrays of four. A
// DTS count takes the TS position of the configuration word written at byte 4 and sets first_kind
// to 1.
int MemoryRig::Open(const std::vector<GroupSpec> &groups, pvtc_info_t *info) {
    std::memset(win_->bytes, 0, sizeof win_->bytes);
    std::memset(&h, 0, sizeof h);
    uint32_t counts[4] = {};
    std::array<uint32_t, 4> signatures{};
    for (const GroupSpec &g : groups) {
        counts[g.type] = g.instances;
        signatures[g.type] = g.signature;
    }
    const bool dts = counts[PVTC_SENSOR_DTS] != 0;
    const uint32_t ipcfg = IpConfig(dts ? counts[PVTC_SENSOR_DTS] : counts[PVTC_SENSOR_TS],
                                    counts[PVTC_SENSOR_PD], counts[PVTC_SENSOR_VM]);
    std::memcpy(win_->bytes + 4, &ipcfg, 4);
    pvtc_config_t cfg = __pvtc_config_direct_ts;
    cfg.first_kind = dts ? 1 : 0;
    cfg.transport = bus_.Table();
    cfg.base = win_->bytes;
    device.groups.clear();
    // The device learns each type's signature only after a successful open. The reset that follows
    // leaves only the test's own accesses in the counts.
    const int st = pvtc_open(&h, &cfg, info);
    if (st == PVTC_OK) device.Attach(h, signatures);
    bus_.ResetCounts();
    return st;
}

// The groups field counts every GroupSpec, but only the first three fill slots.
pvtc_sim_params_t SimParams(const std::vector<GroupSpec> &groups) {
    pvtc_sim_params_t p{};
    p.groups = static_cast<uint32_t>(groups.size());
    for (size_t k = 0; k < groups.size() && k < 3; ++k) {
        p.slot[k] = {groups[k].type, groups[k].instances, groups[k].signature};
    }
    p.id_field1 = 3;
    p.id_field2 = 8;
    p.id_field3 = 9938;
    return p;
}

SimRig::~SimRig() {
    // A bound simulator context is process-wide: give it back for the next rig.
    if (h.sim_context != nullptr) (void)pvtc_close(&h);
}

int SimRig::Open(const std::vector<GroupSpec> &groups, pvtc_info_t *info) {
    const bool dts = !groups.empty() && groups[0].type == PVTC_SENSOR_DTS;
    return OpenWith(SimParams(groups), 0, dts ? 1 : 0, info);
}

int SimRig::OpenWith(const pvtc_sim_params_t &block, size_t skew, uint32_t first_kind,
                     pvtc_info_t *info) {
    // A bound simulator context is process-wide, so it is given back before the handle is zeroed
    // and bound again.
    if (h.sim_context != nullptr) (void)pvtc_close(&h);
    std::memset(win_->bytes, 0, sizeof win_->bytes);
    std::memset(&h, 0, sizeof h);
    skew_ = skew;
    // Memory and MemorySize follow base_, so every register offset a test uses is relative to the
    // skewed base, not to the window's start.
    base_ = win_->bytes + skew;
    params = block;
    cfg = __pvtc_config_direct_ts;
    cfg.first_kind = first_kind;
    cfg.transport = bus_.Table();
    cfg.sim_params = &params;
    cfg.base = base_;
    const int st = pvtc_open(&h, &cfg, info);
    bus_.ResetCounts();
    return st;
}

const std::vector<RigFactory> &AllRigs() {
    static const std::vector<RigFactory> rigs = {
        []() -> std::unique_ptr<Rig> { return std::make_unique<MemoryRig>(); },
        []() -> std::unique_ptr<Rig> { return std::make_unique<SimRig>(); },
    };
    return rigs;
}

// If the open fails, configure is never called and stays PVTC_OK. A channel argument of all ones
// selects the type's default.
Sensor OpenConfigured(Rig &rig, uint32_t type, uint32_t mask, uint32_t channels) {
    Sensor r;
    r.open = pvtc_sensor_open(&rig.h, type, 0, mask, &r.s);
    if (r.open != PVTC_OK) return r;
    r.configure = pvtc_sensor_configure(&r.s, kIpClk, kSClk, nullptr, 0,
                                        channels == 0xFFFFFFFFu ? DefaultChannels(type) : channels);
    return r;
}

// Only writes to the group's command (12) or exclusion (20) register are kept. Example: 0x8D000064
// has bit 27 set and (value >> 24) & 7 = 5, so it prints W5=64, while 0x81000000 prints R1.
std::string SdifTrace(Rig &rig, uint32_t type) {
    const int32_t command = rig.Common(type, 12);
    const int32_t exclusion = rig.Common(type, 20);
    std::string out;
    char item[32];
    for (const Access &a : rig.Bus().log) {
        if (a.kind != Access::kWrite) continue;
        if (static_cast<int32_t>(a.offset) == exclusion) {
            std::snprintf(item, sizeof item, "X%x", a.value);
        } else if (static_cast<int32_t>(a.offset) == command) {
            const uint32_t reg = (a.value >> 24) & 7u;
            if ((a.value & (1u << 27)) != 0) {
                std::snprintf(item, sizeof item, "W%u=%x", reg, a.value & 0xFFFFFFu);
            } else {
                std::snprintf(item, sizeof item, "R%u", reg);
            }
        } else {
            continue;
        }
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

}  // namespace pvtctest
