// Controller open, close, versions, waits and caller register access over the memory-mapped
// transport (a plain buffer stands in for the mapped window).
#include <gtest/gtest.h>

#include "support.h"
#include "test_transport.h"

using namespace pvtctest;

// Tests of the controller API that put register values into a plain buffer, open the controller
// over the direct transport, and check what that open derives: the information record, the group
// order and placement, the bounds on caller register access, the stepped waits and the error
// strings. Each test body reaches the handle, configuration, window and helpers such as Open,
// Reset, Reg and Sleeps through the fixture below. Cases inside a loop call Reset before Open so
// that no group state or register contents carry over from the case before.
extern "C" int pvtc_c11_smoke(void);

namespace {

class Controller : public ::testing::Test, public DirectController {};

TEST(Header, UsableFromC11) { EXPECT_EQ(pvtc_c11_smoke(), 0); }

TEST_F(Controller, OpenFillsInformationRecord) {
    base = win->bytes;
    // As the expectations below read it back, register 0 packs field 1 from bit 5 (3 × 32), field
    // 2 from bit 12 (8 × 4096) and field 3 from bit 18 (9938 × 2^18), which leaves field 0 at
    // zero.
    Reg(0) = 3u * 32 + 8u * 4096 + 9938u * (1u << 18);
    pvtc_info_t info;
    // Filling the record with 0xEE makes any field that the open leaves unwritten show up as a
    // wrong value instead of a lucky zero.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(Open(IpConfig(8, 24, 8), 0, 0, &info), PVTC_OK);

    EXPECT_EQ(info.id_field0, 0u);
    EXPECT_EQ(info.id_field1, 3u);
    EXPECT_EQ(info.id_field2, 8u);
    EXPECT_EQ(info.id_field3, 9938u);
    ASSERT_EQ(info.groups, 3);
    EXPECT_EQ(info.group[0].type, uint32_t{PVTC_SENSOR_TS});
    EXPECT_EQ(info.group[0].instances, 8);
    EXPECT_EQ(info.group[1].type, uint32_t{PVTC_SENSOR_PD});
    EXPECT_EQ(info.group[1].instances, 24);
    EXPECT_EQ(info.group[2].type, uint32_t{PVTC_SENSOR_VM});
    EXPECT_EQ(info.group[2].instances, 8);
    for (int i = 0; i < PVTC_MAX_INSTANCES; ++i) {
        EXPECT_EQ(info.group[0].channels[i], 0) << i;
        EXPECT_EQ(info.group[1].channels[i], 0) << i;
        // Only the VM group reports channels, 16 for each of its 8 instances, and every slot past
        // the instance count stays 0.
        EXPECT_EQ(info.group[2].channels[i], i < 8 ? 16 : 0) << i;
    }
    EXPECT_EQ(h.base, static_cast<void *>(win->bytes));
    EXPECT_EQ(h.cfg.transport, &__pvtc_direct_transport);
    EXPECT_EQ(pvtc_transport_version(&h), 0x10102);
    EXPECT_EQ(pvtc_close(&h), PVTC_OK);
}

struct GroupOrderCase {
    uint32_t first_kind;
    uint32_t ipcfg;
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // type, instances
};

TEST_F(Controller, GroupsFollowTheFirstKind) {
    // With first_kind 1, TS gives way to DTS, which comes last. The 0x100 case behaves as 0. A
    // type with zero instances gets no group, and an ipcfg of 0 leaves the controller with none.
    const GroupOrderCase cases[] = {
        {0, IpConfig(8, 24, 8), {{PVTC_SENSOR_TS, 8}, {PVTC_SENSOR_PD, 24}, {PVTC_SENSOR_VM, 8}}},
        {1, IpConfig(8, 24, 8), {{PVTC_SENSOR_PD, 24}, {PVTC_SENSOR_VM, 8}, {PVTC_SENSOR_DTS, 8}}},
        {0x100, IpConfig(8, 0, 0), {{PVTC_SENSOR_TS, 8}}},  // only the low byte is tested
        {0, IpConfig(0, 0, 3), {{PVTC_SENSOR_VM, 3}}},
        {1, IpConfig(0, 5, 0), {{PVTC_SENSOR_PD, 5}}},
        {0, 0, {}},
    };
    for (const auto &c : cases) {
        Reset();
        ASSERT_EQ(Open(c.ipcfg, 0, c.first_kind), PVTC_OK);
        ASSERT_EQ(h.group_count, c.groups.size());
        // Counts by type the groups this case expects; the array has five slots because g.type
        // indexes it, and the result must match groups_per_type.
        uint32_t per_type[5] = {};
        for (size_t k = 0; k < c.groups.size(); ++k) {
            const pvtc_group_t &g = h.groups[k];
            EXPECT_EQ(g.type, c.groups[k].first);
            EXPECT_EQ(g.instances, c.groups[k].second);
            EXPECT_EQ(g.index, 0);
            // Only the VM type and the types numbered after it are multi-channel.
            EXPECT_EQ(g.multi_channel, g.type >= PVTC_SENSOR_VM ? 1 : 0);
            EXPECT_EQ(h.group_ref[g.type], &h.groups[k]);
            ++per_type[g.type];
        }
        for (int t = 0; t < 5; ++t) EXPECT_EQ(h.groups_per_type[t], per_type[t]) << t;
    }
}

struct PlacementCase {
    size_t skew;
    int32_t ts, pd, vm, end;
};

// Moving the base by 352 does not move every offset alike: TS and PD move by 32 and VM and the end
// by 160, so placement depends on the absolute address. Instance i sits 64 × (i + 1) past its
// common block, and a VM instance spans 512 bytes, so the last one ends the map.
TEST_F(Controller, PlacesGroupsOnAbsoluteAddresses) {
    // 8 TS, 24 PD and 8 VM instances on a base aligned to 512, and 352 bytes past it.
    for (const PlacementCase &c :
         {PlacementCase{0, 128, 768, 2560, 7168}, PlacementCase{352, 160, 800, 2720, 7328}}) {
        Reset();
        ASSERT_EQ(Open(IpConfig(8, 24, 8), c.skew), PVTC_OK);
        EXPECT_EQ(pvtc_offset_sensor_common(&h, PVTC_SENSOR_TS, 0, 0), c.ts);
        EXPECT_EQ(pvtc_offset_sensor_common(&h, PVTC_SENSOR_PD, 0, 0), c.pd);
        EXPECT_EQ(pvtc_offset_sensor_common(&h, PVTC_SENSOR_VM, 0, 0), c.vm);
        EXPECT_EQ(pvtc_offset_sensor_instance(&h, PVTC_SENSOR_TS, 0, 0, 0), c.ts + 64);
        EXPECT_EQ(pvtc_offset_sensor_instance(&h, PVTC_SENSOR_PD, 0, 23, 0), c.pd + 64 * 24);
        EXPECT_EQ(pvtc_offset_sensor_instance(&h, PVTC_SENSOR_VM, 0, 7, 0) + 512, c.end);
    }
}

// 25 instances of any type are refused, as are 32 PD, while 24 of each are accepted. A refused
// open leaves no groups, and offset lookups then return -1.
TEST_F(Controller, RefusesMoreInstancesThanAGroupHolds) {
    for (uint32_t ipcfg : {IpConfig(25, 0, 0), IpConfig(0, 25, 0), IpConfig(0, 0, 25),
                           IpConfig(255, 255, 255), IpConfig(8, 32, 8)}) {
        Reset();
        EXPECT_EQ(Open(ipcfg), PVTC_INVAL_IP_DATA) << std::hex << ipcfg;
        EXPECT_EQ(h.group_count, 0u);
        EXPECT_EQ(pvtc_offset_sensor_common(&h, PVTC_SENSOR_PD, 0, 0), -1);
    }
    Reset();
    EXPECT_EQ(Open(IpConfig(24, 24, 24)), PVTC_OK);
}

TEST_F(Controller, ReopenResetsGroupState) {
    ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK);
    pvtc_group_t *ts = Group(PVTC_SENSOR_TS);
    // These fields are set by hand so that the reopen below must clear them.
    ts->in_use = 0xF;
    ts->signature = 0xBB57;
    ts->configured = 1;
    ts->div_low = ts->div_high = 3;
    ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK);
    // The reopen reuses the same group storage, so the pointer taken before it is still valid.
    EXPECT_EQ(Group(PVTC_SENSOR_TS), ts);  // sensors opened before still point here
    EXPECT_EQ(ts->in_use, 0u);
    EXPECT_EQ(ts->signature, 0u);
    EXPECT_EQ(ts->configured, 0);
    EXPECT_EQ(ts->div_low + ts->div_high, 0u);

    // The controller comes back without groups.
    ASSERT_EQ(Open(0), PVTC_OK);
    EXPECT_EQ(h.group_count, 0u);
    for (uint32_t t = 0; t < 5; ++t) EXPECT_EQ(h.groups_per_type[t], 0u);
    EXPECT_EQ(pvtc_offset_sensor_common(&h, PVTC_SENSOR_TS, 0, 0), -1);
}

TEST_F(Controller, RefusedReopenKeepsTheController) {
    ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK);
    Group(PVTC_SENSOR_TS)->in_use = 0x3;
    // The whole handle is snapshotted so that the refused reopen can be shown to leave it byte for
    // byte unchanged and still usable for register reads.
    const pvtc_t before = h;
    pvtc_config_t no_base = cfg;
    no_base.base = nullptr;
    EXPECT_EQ(pvtc_open(&h, &no_base, nullptr), PVTC_ENODEVADDR);
    EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);
    uint32_t ipcfg = 0;
    // Offset 4 is the register that holds the IP configuration written by Open.
    EXPECT_EQ(pvtc_read(&h, 4, &ipcfg), PVTC_OK);
    EXPECT_EQ(ipcfg, IpConfig(8, 24, 8));
}

TEST_F(Controller, OpenArgumentAndTransportFailures) {
    EXPECT_EQ(pvtc_open(nullptr, &cfg, nullptr), PVTC_E_INVALID_PVTC);
    EXPECT_EQ(pvtc_open(&h, nullptr, nullptr), PVTC_EINVAL);
    // The predefined direct TS configuration carries no base, so opening with it fails on the
    // device address.
    EXPECT_EQ(pvtc_open(&h, &__pvtc_config_direct_ts, nullptr), PVTC_ENODEVADDR);  // no base
    EXPECT_EQ(pvtc_close(nullptr), PVTC_E_INVALID_PVTC);
    EXPECT_EQ(pvtc_transport_version(nullptr), PVTC_E_INVALID_PVTC);

    // A zeroed handle has no transport, so version lookup and close fail without touching memory.
    pvtc_t zeroed{};
    EXPECT_EQ(pvtc_transport_version(&zeroed), PVTC_E_UNKNOWN_VERSION);
    EXPECT_EQ(pvtc_close(&zeroed), PVTC_E_NO_IMPLEMENTED);
    EXPECT_EQ(pvtc_library_version(), 0x10102u);
    EXPECT_EQ(__pvtc_config_direct_dts.first_kind, 1u);
    EXPECT_EQ(__pvtc_config_direct_ts.sdif_budget, 5000u);
    EXPECT_EQ(__pvtc_config_direct_ts.reserved, 1000u);
}

TEST_F(Controller, TransportTableIsChecked) {
    TestTransport rt;
    pvtc_transport_t &table = *rt.MutableTable();
    table.close = nullptr;
    cfg.transport = rt.Table();
    cfg.base = win->bytes;

    const pvtc_transport_t full = table;
    // A wait step of 0 is refused with INVALID_PARAM, and init is never called.
    table.wait_step = 0;  // refused before init runs
    EXPECT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(rt.inits, 0);

    // Each row leaves out exactly one of init, read32, write32 and wait, and each row must be
    // refused before init runs.
    const pvtc_transport_t missing[] = {
        {full.version, full.wait_step, nullptr, full.read32, full.write32, nullptr, full.wait,
         nullptr, nullptr},
        {full.version, full.wait_step, full.init, nullptr, full.write32, nullptr, full.wait,
         nullptr, nullptr},
        {full.version, full.wait_step, full.init, full.read32, nullptr, nullptr, full.wait, nullptr,
         nullptr},
        {full.version, full.wait_step, full.init, full.read32, full.write32, nullptr, nullptr,
         nullptr, nullptr},
    };
    for (const auto &t : missing) {
        table = t;
        EXPECT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_E_NO_IMPLEMENTED);
    }
    EXPECT_EQ(rt.inits, 0);
    table = full;

    // Without close the controller opens, and only closing it fails.
    EXPECT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_OK);
    // A transport without close can still open, and only closing then reports NO_IMPLEMENTED.
    EXPECT_EQ(pvtc_close(&h), PVTC_E_NO_IMPLEMENTED);

    // The table is read through its pointer on each call, so a change made after open takes
    // effect.
    table.version = 0;
    EXPECT_EQ(pvtc_transport_version(&h), PVTC_E_UNKNOWN_VERSION);
}

// A controller whose scratch register does not keep one bit.
struct StuckScratchBit : Device {
    uint32_t bits = 0x10;
    void Written(uint8_t *, uint32_t, uint32_t) override {}
    void Read(uint8_t *, uint32_t offset, uint32_t &value) override {
        // Offset 12 is the scratch register, and flipping bit 0x10 on each read makes the written
        // pattern fail to read back.
        if (offset == 12) value ^= bits;
    }
    void Waited(uint8_t *, uint32_t) override {}
};

TEST_F(Controller, ScratchTestProvesRegisterAccess) {
    TestTransport rt;
    StuckScratchBit stuck;
    rt.device = &stuck;
    cfg.transport = rt.Table();
    cfg.base = win->bytes;
    EXPECT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_EINIT);
    // The failed open still calls close once, but the second open succeeds without a further
    // close.
    EXPECT_EQ(rt.closes, 1);  // what init bound is released again
    stuck.bits = 0;
    EXPECT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_OK);
    EXPECT_EQ(rt.closes, 1);
}

struct WaitCase {
    uint32_t units;
    uint32_t stop;
    size_t fail_on_call;
    int status;
    uint32_t left;
    std::vector<uint32_t> sleeps;
};

TEST_F(Controller, WaitIsCutIntoSteps) {
    // Waits are cut into steps of 1000: 2500 units sleep 1000, 1000 and 500. A set stop flag
    // returns at once with all 2500 units left and no sleep. When the second sleep fails, its code
    // -5 is returned with 500 left. A wait of 0 still makes one sleep of 0.
    const WaitCase cases[] = {
        {2500, 0, 0, PVTC_OK, 0, {1000, 1000, 500}},
        {2500, 1, 0, PVTC_OK, 2500, {}},
        {2500, 0, 2, -5, 500, {1000, 1000}},
        {2000, 0, 0, PVTC_OK, 0, {1000, 1000}},
        {999, 0, 0, PVTC_OK, 0, {999}},
        {0, 0, 0, PVTC_OK, 0, {0}},
    };
    ASSERT_EQ(Open(IpConfig(1, 0, 0)), PVTC_OK);
    for (const auto &c : cases) {
        // The sleep log is cleared for each case, and fail_on_call 0 means that no sleep fails.
        Sleeps() = SleepLog{};
        Sleeps().fail_on_call = c.fail_on_call;
        uint32_t left = 0xDEAD;
        EXPECT_EQ(pvtc_wait(&h, c.units, &c.stop, &left), c.status) << c.units;
        EXPECT_EQ(left, c.left) << c.units;
        EXPECT_EQ(Sleeps().units, c.sleeps) << c.units;
    }
    // stop and left are optional.
    EXPECT_EQ(pvtc_wait(&h, 10, nullptr, nullptr), PVTC_OK);
    EXPECT_EQ(pvtc_wait(nullptr, 10, nullptr, nullptr), PVTC_E_INVALID_PVTC);
    pvtc_t zeroed{};
    EXPECT_EQ(pvtc_wait(&zeroed, 10, nullptr, nullptr), PVTC_E_NO_IMPLEMENTED);
}

TEST_F(Controller, CallerRegisterAccessStaysInsideTheMap) {
    // 7164 is the last whole word of the map. 2 and 7165 are unaligned, 7168 and 8192 lie at or
    // past the end, and the two values near UINT32_MAX must be refused as well.
    ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK);  // map ends at 7168
    uint32_t v = 0;
    Reg(7164) = 0x1234;
    EXPECT_EQ(pvtc_read(&h, 7164, &v), PVTC_OK);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(pvtc_write(&h, 8, 0xCAFE), PVTC_OK);
    EXPECT_EQ(Reg(8), 0xCAFEu);

    const uint32_t refused[] = {2, 7165, 7168, 8192, 0xFFFFFFFCu, 0xFFFFFFFFu};
    for (uint32_t off : refused) {
        EXPECT_EQ(pvtc_read(&h, off, &v), PVTC_INCORRECT_ADDRESS) << off;
        EXPECT_EQ(pvtc_write(&h, off, 1), PVTC_INCORRECT_ADDRESS) << off;
    }
    // The refused write at 7168 must not reach the buffer.
    EXPECT_EQ(Reg(7168), 0u);

    // Without groups the map is the common block alone.
    Reset();
    ASSERT_EQ(Open(0), PVTC_OK);
    // Without groups the map is 128 bytes, so 124 is its last word.
    EXPECT_EQ(pvtc_read(&h, 124, &v), PVTC_OK);
    EXPECT_EQ(pvtc_read(&h, 128, &v), PVTC_INCORRECT_ADDRESS);

    EXPECT_EQ(pvtc_read(nullptr, 0, &v), PVTC_E_INVALID_PVTC);
    EXPECT_EQ(pvtc_read(&h, 0, nullptr), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(pvtc_write(nullptr, 0, 0), PVTC_E_INVALID_PVTC);
    pvtc_t zeroed{};
    EXPECT_EQ(pvtc_read(&zeroed, 0, &v), PVTC_E_NO_IMPLEMENTED);
    EXPECT_EQ(pvtc_write(&zeroed, 0, 0), PVTC_E_NO_IMPLEMENTED);
}

struct ErrorCase {
    int code;
    const char *text;
};

TEST(ErrorString, NamesAndFixedTextOutsideTheTable) {
    // Codes from -127 to -96 have names, -96 being the text "PVTC_OK = 0". Every code of 0 or
    // above, INT32_MAX included, maps to "PVTC_OK", and every other negative code maps to the
    // unknown-error text.
    const ErrorCase cases[] = {
        {0, "PVTC_OK"},
        {5, "PVTC_OK"},
        {-127, "PVTC_EINVAL"},
        {-124, "PVTC_ETIMEOUT"},
        {-99, "PVTC_INCORRECT_ADDRESS"},
        {-97, "PVTC_NOT_OK"},
        {-96, "PVTC_OK = 0"},
        {-95, PVTC_UNKNOWN_ERROR_TEXT},
        {-1, PVTC_UNKNOWN_ERROR_TEXT},
        {-128, PVTC_UNKNOWN_ERROR_TEXT},
        {INT32_MIN, PVTC_UNKNOWN_ERROR_TEXT},
        {INT32_MAX, "PVTC_OK"},
    };
    for (const auto &c : cases) EXPECT_STREQ(pvtc_error_string(c.code), c.text) << c.code;
    for (int code = -127; code <= -96; ++code) {
        // EXPECT_EQ compares the pointers here, so the table's own entry must be returned and not
        // a copy.
        EXPECT_EQ(pvtc_error_string(code), error_name[code + 127]);
    }
}

}  // namespace
