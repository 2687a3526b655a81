// Shared pieces of the driver tests: the test's own platform sleep and a register window for
// the memory-mapped transport.
#pragma once

#include "pvtc.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace pvtctest {

// Every pvtc_platform_usleep call of the process lands here.
struct SleepLog {
    std::vector<uint32_t> units;
    size_t fail_on_call = 0;  // 1-based call number that fails; 0 never
    int fail_status = -5;
};
SleepLog &Sleeps();

// 16 KiB of register memory aligned to 4096 (a multiple of every group unit).
struct Window {
    alignas(4096) uint8_t bytes[16384];
    uint32_t &Word(size_t offset) { return *reinterpret_cast<uint32_t *>(bytes + offset); }
};

constexpr uint32_t IpConfig(uint32_t first, uint32_t pd, uint32_t vm) {
    return first | (pd << 8) | (vm << 16);
}

// A memory-mapped controller over a Window, with the base placed `skew` bytes into it.
class DirectController {
public:
    DirectController() { Reset(); }
    void Reset() {
        std::memset(win->bytes, 0, sizeof win->bytes);
        std::memset(&h, 0, sizeof h);
        cfg = __pvtc_config_direct_ts;
        Sleeps() = SleepLog{};
    }
    int Open(uint32_t ipcfg, size_t skew = 0, uint32_t first_kind = 0,
             pvtc_info_t *info = nullptr) {
        base = win->bytes + skew;
        *reinterpret_cast<uint32_t *>(base + 4) = ipcfg;
        cfg.base = base;
        cfg.first_kind = first_kind;
        return pvtc_open(&h, &cfg, info);
    }
    // Register word at a byte offset from the base.
    uint32_t &Reg(uint32_t offset) { return *reinterpret_cast<uint32_t *>(base + offset); }
    pvtc_group_t *Group(uint32_t type) { return h.group_ref[type]; }
    // A sensor handle holding every instance of the group of a type, as an open would fill it.
    pvtc_sensors_t Sensor(uint32_t type, uint32_t state = PVTC_STATE_CONFIGURED) {
        pvtc_sensors_t s{};
        pvtc_group_t *g = Group(type);
        s.type = type;
        s.pvtc = &h;
        s.group = g;
        s.mask = g != nullptr ? ((1u << g->instances) - 1u) : 0u;
        s.state = state;
        s.instance_count = g != nullptr ? static_cast<uint8_t>(g->instances) : 0;
        s.channel_mask = 1;
        s.channel_count = 1;
        return s;
    }

    std::unique_ptr<Window> win = std::make_unique<Window>();
    uint8_t *base = nullptr;
    pvtc_t h;
    pvtc_config_t cfg;
};

}  // namespace pvtctest
