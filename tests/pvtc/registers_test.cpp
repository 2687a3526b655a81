// Register offsets and the SDIF interface to the sensor registers.
#include <gtest/gtest.h>

#include "pvtc_internal_ops.h"
#include "support.h"
#include "test_transport.h"

using namespace pvtctest;

namespace {

// The fixture opens a directly mapped controller with 8 TS, 24 PD and 8 VM instances. GroupReg and
// InstanceReg return writable references into that memory, so a test can preset a status or
// read-back word and then inspect what a command wrote.
class Registers : public ::testing::Test, public DirectController {
protected:
    void SetUp() override { ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK); }
    // Always group index 0. The query returns -1 for anything absent, so only registers that exist
    // here may be passed.
    uint32_t &GroupReg(uint32_t type, uint32_t reg) {
        return Reg(static_cast<uint32_t>(pvtc_offset_sensor_common(&h, type, 0, reg)));
    }
    uint32_t &InstanceReg(uint32_t type, uint32_t instance, uint32_t reg) {
        return Reg(static_cast<uint32_t>(pvtc_offset_sensor_instance(&h, type, 0, instance, reg)));
    }
};

struct OffsetCase {
    uint32_t type;
    uint8_t index;
    uint32_t instance, channel, reg;
    int32_t common, instance_off, channel_off;  // -1: none
};

// Each row gives the expected common, instance and channel offsets, with -1 for a refusal. TS
// instance 7 is at 192 + 7 * 64, and its channel block is 32 further on. VM instances are 512
// apart with 16-byte channels from +128. A bad instance, channel, index or type is refused at its
// own level and at every narrower level.
TEST_F(Registers, OffsetQueries) {
    // Aligned base: TS common 128 (instances from 192), PD 768 (from 832), VM 2560 (from 3072).
    const OffsetCase cases[] = {
        {PVTC_SENSOR_TS, 0, 0, 0, 4, 132, 196, 228},
        {PVTC_SENSOR_TS, 0, 7, 0, 0, 128, 192 + 7 * 64, 192 + 7 * 64 + 32},
        {PVTC_SENSOR_TS, 0, 7, 1, 0, 128, 192 + 7 * 64, -1},  // single channel: only channel 0
        {PVTC_SENSOR_TS, 0, 8, 0, 0, 128, -1, -1},
        {PVTC_SENSOR_PD, 0, 23, 0, 24, 792, 832 + 23 * 64 + 24, 832 + 23 * 64 + 32 + 24},
        {PVTC_SENSOR_VM, 0, 1, 15, 8, 2568, 3072 + 512 + 8, 3072 + 512 + 128 + 15 * 16 + 8},
        {PVTC_SENSOR_VM, 0, 1, 16, 0, 2560, 3584, -1},
        {PVTC_SENSOR_VM, 1, 0, 0, 0, -1, -1, -1},  // one group per type
        {PVTC_SENSOR_DTS, 0, 0, 0, 0, -1, -1, -1},
        {4, 0, 0, 0, 0, -1, -1, -1},
        {0xFFFFFFFFu, 0, 0, 0, 0, -1, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " instance " << c.instance
                                          << " channel " << c.channel);
        EXPECT_EQ(pvtc_offset_sensor_common(&h, c.type, c.index, c.reg), c.common);
        EXPECT_EQ(pvtc_offset_sensor_instance(&h, c.type, c.index, c.instance, c.reg),
                  c.instance_off);
        EXPECT_EQ(pvtc_offset_sensor_channel(&h, c.type, c.index, c.instance, c.channel, c.reg),
                  c.channel_off);
    }
    // A null handle is refused by all three queries.
    EXPECT_EQ(pvtc_offset_sensor_common(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(pvtc_offset_sensor_instance(nullptr, 0, 0, 0, 0), -1);
    EXPECT_EQ(pvtc_offset_sensor_channel(nullptr, 0, 0, 0, 0, 0), -1);
}

struct SdifWordCase {
    uint32_t write, reg, data, word;
};

// The expected words all have bit 31 set; bit 27 is the write flag, bits 24-26 the register and
// bits 0-23 the data. Register 9 keeps 9 & 7 = 1 and data 0x1ABCDEF keeps 0xABCDEF, which gives
// 0x89ABCDEF.
TEST_F(Registers, SdifCommandWord) {
    const SdifWordCase cases[] = {
        {1, 5, 100, 0x8D000064u},        // register 5 := 100
        {1, 0, 0x10A, 0x8800010Au},      // continuous run
        {0, 1, 0, 0x81000000u},          // read request of register 1
        {1, 9, 0x1ABCDEF, 0x89ABCDEFu},  // register and data are masked to their fields
    };
    pvtc_group_t *ts = Group(PVTC_SENSOR_TS);
    for (const auto &c : cases) {
        ASSERT_EQ(_pvtc_sdif_command(&h, ts, c.write, c.reg, c.data), PVTC_OK);
        // Group register 12 is the command register that SdifTrace decodes.
        EXPECT_EQ(GroupReg(PVTC_SENSOR_TS, 12), c.word) << std::hex << c.word;
    }
    ASSERT_EQ(_pvtc_sdif_write_sensor_reg(&h, ts, 5, 100), PVTC_OK);
    EXPECT_EQ(GroupReg(PVTC_SENSOR_TS, 12), 0x8D000064u);
    ASSERT_EQ(_pvtc_sdif_request_read_reg(&h, ts, 6), PVTC_OK);
    EXPECT_EQ(GroupReg(PVTC_SENSOR_TS, 12), 0x86000000u);

    // The group is checked first, so with both pointers null the parameter error wins.
    EXPECT_EQ(_pvtc_sdif_command(nullptr, nullptr, 1, 0, 0), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(_pvtc_sdif_command(nullptr, ts, 1, 0, 0), PVTC_E_INVALID_PVTC);
}

struct SdifWaitCase {
    uint32_t budget;
    uint32_t status;
    uint32_t mask;
    int result;
    std::vector<uint32_t> sleeps;
};

// The status is PD group register 8. The wait succeeds once status & mask is 0, so status 1 with
// mask 2 returns at once. Otherwise it sleeps in steps of 1000 until the budget is spent, with the
// last step cut short: 2500 gives 1000, 1000, 500. A budget of 0 times out without sleeping.
TEST_F(Registers, SdifWaitBudget) {
    const SdifWaitCase cases[] = {
        {5000, 0, 3, PVTC_OK, {}},
        {5000, 1, 2, PVTC_OK, {}},  // only the bits asked for count
        {5000, 2, 2, PVTC_ETIMEOUT, {1000, 1000, 1000, 1000, 1000}},
        {5000, 1, 1, PVTC_ETIMEOUT, {1000, 1000, 1000, 1000, 1000}},
        {500, 1, 3, PVTC_ETIMEOUT, {500}},
        {2500, 3, 3, PVTC_ETIMEOUT, {1000, 1000, 500}},
        {0, 0, 3, PVTC_ETIMEOUT, {}},
    };
    pvtc_sensors_t s = Sensor(PVTC_SENSOR_PD);
    for (const auto &c : cases) {
        Sleeps() = SleepLog{};
        h.cfg.sdif_budget = c.budget;
        GroupReg(PVTC_SENSOR_PD, 8) = c.status;
        EXPECT_EQ(_pvtc_sdif_wait(&s, c.mask), c.result) << c.budget << " " << c.status;
        EXPECT_EQ(Sleeps().units, c.sleeps) << c.budget << " " << c.status;
    }

    // A failed wait ends the polling with its status.
    Sleeps() = SleepLog{};
    // The second sleep returns -5, and the wait stops there and returns that status instead of a
    // timeout.
    Sleeps().fail_on_call = 2;
    h.cfg.sdif_budget = 5000;
    GroupReg(PVTC_SENSOR_PD, 8) = 1;
    EXPECT_EQ(_pvtc_sdif_wait(&s, 1), -5);
    EXPECT_EQ(Sleeps().units.size(), 2u);
}

// Reopens h behind a counting transport with a step of 1, so that transport reads and waits can be
// counted.
TEST_F(Registers, SdifWaitWithoutBudgetReadsNothing) {
    TestTransport rt(nullptr, 1);
    cfg.transport = rt.Table();
    cfg.base = win->bytes;
    cfg.sdif_budget = 0;
    ASSERT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_OK);
    pvtc_sensors_t s = Sensor(PVTC_SENSOR_TS);
    rt.ResetCounts();
    // With a zero budget the status register is never read.
    EXPECT_EQ(_pvtc_sdif_wait(&s, 3), PVTC_ETIMEOUT);
    EXPECT_EQ(rt.reads, 0u);

    // With the simulator-like step of 1, a stuck status costs one wait unit per poll.
    h.cfg.sdif_budget = 7;
    GroupReg(PVTC_SENSOR_TS, 8) = 1;
    EXPECT_EQ(_pvtc_sdif_wait(&s, 1), PVTC_ETIMEOUT);
    EXPECT_EQ(rt.waits, 7u);
    EXPECT_EQ(rt.wait_units, 7u);
}

// Send writes the command only once the status shows the interface idle. Read sends a read request
// and then fetches the instance's read-back register.
TEST_F(Registers, SdifSendReadAndExclusion) {
    pvtc_sensors_t vm = Sensor(PVTC_SENSOR_VM);
    ASSERT_EQ(_pvtc_sdif_send(&vm, 4, 0xFFFF, 1), PVTC_OK);
    EXPECT_EQ(GroupReg(PVTC_SENSOR_VM, 12), 0x8C00FFFFu);

    // A busy interface leaves the command register alone.
    GroupReg(PVTC_SENSOR_VM, 8) = 1;
    GroupReg(PVTC_SENSOR_VM, 12) = 0;
    // Status bit 0 stays set under mask 1, so the wait times out, and the command register it had
    // zeroed shows that nothing was written.
    EXPECT_EQ(_pvtc_sdif_send(&vm, 4, 1, 1), PVTC_ETIMEOUT);
    EXPECT_EQ(GroupReg(PVTC_SENSOR_VM, 12), 0u);
    GroupReg(PVTC_SENSOR_VM, 8) = 0;

    // The read-back register sits at 48 in multi-channel instances and 16 in single ones.
    InstanceReg(PVTC_SENSOR_VM, 2, 48) = 0x10BC24;
    uint32_t v = 0;
    // For instance 2, register 1, the request 0x81000000 stays in the command register and the
    // value comes from offset 48 of instance 2.
    ASSERT_EQ(_pvtc_sdif_read(&vm, 2, 1, &v), PVTC_OK);
    EXPECT_EQ(v, 0x10BC24u);
    EXPECT_EQ(GroupReg(PVTC_SENSOR_VM, 12), 0x81000000u);

    pvtc_sensors_t ts = Sensor(PVTC_SENSOR_TS);
    InstanceReg(PVTC_SENSOR_TS, 5, 16) = 0x1BB57;
    ASSERT_EQ(_pvtc_sensor_read_back(&ts, 5, &v), PVTC_OK);
    EXPECT_EQ(v, 0x1BB57u);

    ASSERT_EQ(_pvtc_sensor_exclude(&ts, 0xFE), PVTC_OK);
    EXPECT_EQ(GroupReg(PVTC_SENSOR_TS, 20), 0xFEu);

    // PD instance 3, register 8 lands at 832 + 3 * 64 + 8, which the raw memory check confirms.
    ASSERT_EQ(_pvtc_write_instance_register(&h, Group(PVTC_SENSOR_PD), 3, 8, 0x1B), PVTC_OK);
    ASSERT_EQ(_pvtc_read_instance_register(&h, Group(PVTC_SENSOR_PD), 3, 8, &v), PVTC_OK);
    EXPECT_EQ(v, 0x1Bu);
    EXPECT_EQ(Reg(832 + 3 * 64 + 8), 0x1Bu);
}

}  // namespace
