// Sensor open and configuration: instance reservation, clock dividers, signatures, factor rows,
// the IP configuration words and their SDIF order, read-back verification.
#include <gtest/gtest.h>

#include "rig.h"

using namespace pvtctest;

namespace {

// Counts of 8, 24 and 8 make the TS masks 8 bits wide and the PD masks 24. Each group carries the
// signature of its default factor row. DTS stands alone because MemoryRig puts a DTS count in the
// TS position.
const std::vector<GroupSpec> kTsPdVm = {
    {PVTC_SENSOR_TS, 8, kSigTs}, {PVTC_SENSOR_PD, 24, kSigPd}, {PVTC_SENSOR_VM, 8, kSigVm}};
const std::vector<GroupSpec> kDts = {{PVTC_SENSOR_DTS, 8, kSigDts}};

const std::vector<GroupSpec> &GroupsOf(uint32_t type) {
    return type == PVTC_SENSOR_DTS ? kDts : kTsPdVm;
}

// Each test or case calls OpenFor, which rebuilds the handle and the fake device over zeroed
// memory.
class SensorConfig : public ::testing::Test {
protected:
    void OpenFor(uint32_t type) { ASSERT_EQ(rig.Open(GroupsOf(type)), PVTC_OK); }
    FakeDevice::Group &Dev(uint32_t type) { return *rig.device.GroupOf(type); }
    pvtc_group_t *Group(uint32_t type) { return rig.h.group_ref[type]; }
    // Number of signature reads (mode-8 writes of register 1) in the log.
    int SignatureReads() {
        int n = 0;
        for (const Access &a : rig.Bus().log) {
            // A write counts when, ignoring bits 28-30, it carries the write flag, register 1 and
            // data 8, which is the first word of the signature exchange (W1=8 in the traces).
            n += a.kind == Access::kWrite && (a.value & 0x8FFFFFFFu) == 0x89000008u;
        }
        return n;
    }

    MemoryRig rig;
};

struct OpenCase {
    uint32_t type;
    uint8_t index;
    uint32_t mask;
    int status;
};

// Checks run in a fixed order. The type comes first (4 is out of range), then the group (no DTS
// beside TS, no index 1), then the mask. The mask must be non-zero and within the group: PD has 24
// instances, so 0xFFFFFF passes and bit 24 does not.
TEST_F(SensorConfig, OpenChecksInOrder) {
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    const OpenCase cases[] = {
        {4, 0, 1, PVTC_E_SENSOR_TYPE},
        {PVTC_SENSOR_DTS, 0, 1, PVTC_E_GROUPS_NUMBER},  // no DTS group beside TS
        {PVTC_SENSOR_TS, 1, 1, PVTC_E_GROUPS_NUMBER},
        {PVTC_SENSOR_TS, 0, 0, PVTC_E_SENSOR_NUMBER},
        {PVTC_SENSOR_TS, 0, 0x100, PVTC_E_SENSOR_NUMBER},
        {PVTC_SENSOR_PD, 0, 0x1000000, PVTC_E_SENSOR_NUMBER},
        {PVTC_SENSOR_PD, 0, 0xFFFFFF, PVTC_OK},
    };
    for (const OpenCase &c : cases) {
        pvtc_sensors_t s{};
        EXPECT_EQ(pvtc_sensor_open(&rig.h, c.type, c.index, c.mask, &s), c.status)
            << c.type << " " << std::hex << c.mask;
    }
    pvtc_sensors_t s{};
    // A null handle gives EINVAL, and a null output sensor gives PVTC_E_INVALID_GROUP.
    EXPECT_EQ(pvtc_sensor_open(nullptr, 0, 0, 1, &s), PVTC_EINVAL);
    EXPECT_EQ(pvtc_sensor_open(&rig.h, 0, 0, 1, nullptr), PVTC_E_INVALID_GROUP);
    EXPECT_EQ(rig.Bus().Accesses(), 0u);  // opening a sensor touches no register
}

TEST_F(SensorConfig, OpenReservesInstances) {
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    pvtc_sensors_t a{}, b{}, c{};
    // Mask 0x16 reserves instances 1, 2 and 4, hence the instance_count of 3.
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0x16, &a), PVTC_OK);
    EXPECT_EQ(a.type, uint32_t{PVTC_SENSOR_TS});
    EXPECT_EQ(a.pvtc, &rig.h);
    EXPECT_EQ(a.group, Group(PVTC_SENSOR_TS));
    EXPECT_EQ(a.mask, 0x16u);
    // The complement is the other instances out of 8: ~0x16 & 0xFF = 0xE9.
    EXPECT_EQ(a.complement, 0xE9u);
    EXPECT_EQ(a.instance_count, 3);
    EXPECT_EQ(a.channel_count, 0);
    EXPECT_EQ(a.state, PVTC_STATE_OPENED);
    EXPECT_EQ(a.factor, nullptr);
    EXPECT_EQ(Group(PVTC_SENSOR_TS)->in_use, 0x16u);

    EXPECT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0x16, &a), PVTC_E_INVALID_STATE);
    EXPECT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0x16, &b), PVTC_E_SENSOR_IN_USE);
    // 0x11 overlaps only at instance 4, which is enough for it to be refused.
    EXPECT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0x11, &b), PVTC_E_SENSOR_IN_USE);
    // 0xE9 takes exactly the remaining instances, so in_use becomes 0xFF and any further request
    // is refused.
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0xE9, &b), PVTC_OK);
    EXPECT_EQ(Group(PVTC_SENSOR_TS)->in_use, 0xFFu);
    EXPECT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0x01, &c), PVTC_E_SENSOR_IN_USE);

    // Another controller without groups has nothing to open.
    ASSERT_EQ(rig.Open({}), PVTC_OK);
    // An open with no groups writes zero counts, so no type has a group.
    EXPECT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 1, &c), PVTC_E_GROUPS_NUMBER);
}

struct ClockCase {
    uint32_t ipclk, sclk;
    int status;
    uint32_t clock_word;  // group register 0 afterwards
};

// The divider is ipclk / sclk - 2 (floored), split as high = div / 2 and low = div - high into the
// low 16 bits of the clock word. For example, 7000/1000 gives div 5, high 2, low 3. Quotients
// below 2, zero clocks and div 510 or more are refused. 25165827 = 3 * 8388609 passes even though
// 512 * sclk wraps, and 3 against 0x80000001 is refused even though 2 * sclk wraps to 2.
TEST_F(SensorConfig, ClockDividers) {
    const ClockCase cases[] = {
        {10000, 5000, PVTC_OK, 0x1010000},  // div 0
        {2000, 1000, PVTC_OK, 0x1010000},
        {7000, 1000, PVTC_OK, 0x1010203},    // div 5: high 2, low 3
        {7999, 1000, PVTC_OK, 0x1010203},    // the quotient is floored
        {511000, 1000, PVTC_OK, 0x101FEFF},  // div 509: high 254, low 255
        {511999, 1000, PVTC_OK, 0x101FEFF},
        {512000, 1000, PVTC_EINVAL, 0},  // passes the range test, div 510 does not fit
        {512001, 1000, PVTC_EINVAL, 0},
        {1999, 1000, PVTC_EINVAL, 0},
        {0, 5000, PVTC_EINVAL, 0},
        {10000, 0, PVTC_EINVAL, 0},
        // 512 x sclk and 2 x sclk wrap in 32 bits; the range test must not.
        {25165827, 8388609, PVTC_OK, 0x1010001},  // 3 x sclk
        {3, 0x80000001u, PVTC_EINVAL, 0},
    };
    for (const ClockCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ipclk << "/" << c.sclk);
        OpenFor(PVTC_SENSOR_TS);
        pvtc_sensors_t s{};
        ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 1, &s), PVTC_OK);
        // The snapshot lets a refused case show that no byte of memory changed.
        const std::vector<uint8_t> before = rig.Snapshot();
        EXPECT_EQ(pvtc_sensor_configure(&s, c.ipclk, c.sclk, nullptr, 0, 0), c.status);
        EXPECT_EQ(rig.Reg(rig.Common(PVTC_SENSOR_TS, 0)), c.clock_word);
        if (c.status == PVTC_OK) {
            EXPECT_EQ(Group(PVTC_SENSOR_TS)->div_high << 8 | Group(PVTC_SENSOR_TS)->div_low,
                      c.clock_word & 0xFFFFu);
            EXPECT_EQ(Group(PVTC_SENSOR_TS)->sclk, c.sclk);
            EXPECT_EQ(s.state, PVTC_STATE_CONFIGURED);
        } else {
            EXPECT_EQ(rig.Snapshot(), before);  // refused before any register is written
            EXPECT_EQ(s.state, PVTC_STATE_OPENED);
        }
    }
}

// There is one clock per group. The first configuration writes register 0 and reads the signature,
// and later configurations are compared by divider rather than by clock.
TEST_F(SensorConfig, GroupClockIsWrittenOnce) {
    OpenFor(PVTC_SENSOR_PD);
    pvtc_sensors_t a{}, b{}, c{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 0x1, &a), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 0x2, &b), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 0x4, &c), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_configure(&a, 10000, 5000, nullptr, 0, 1), PVTC_OK);

    // Other dividers are refused before anything is written.
    rig.Bus().ResetCounts();
    rig.Bus().logging = true;
    // 15000/5000 gives div 1 against the group's div 0, so it is refused without any access.
    EXPECT_EQ(pvtc_sensor_configure(&b, 15000, 5000, nullptr, 0, 1), PVTC_E_SENSOR_REINIT);
    EXPECT_EQ(rig.Bus().Accesses(), 0u);
    EXPECT_EQ(b.state, PVTC_STATE_OPENED);

    // The same dividers from other clocks: no clock write, no second signature read; the group
    // keeps the clock of its first configuration, register 5 takes the caller's.
    rig.SetReg(rig.Common(PVTC_SENSOR_PD, 0), 0);
    // 20000/10000 also gives div 0. Register 0 was zeroed just before, so any rewrite would show.
    ASSERT_EQ(pvtc_sensor_configure(&b, 20000, 10000, nullptr, 0, 1), PVTC_OK);
    EXPECT_EQ(rig.Reg(rig.Common(PVTC_SENSOR_PD, 0)), 0u);
    EXPECT_EQ(SignatureReads(), 0);
    EXPECT_EQ(Group(PVTC_SENSOR_PD)->sclk, 5000u);
    EXPECT_EQ(Group(PVTC_SENSOR_PD)->eq[1].p.pd.frequency, 5000000u);
    // Register 5 uses the caller's sclk (5 * 10000 / 1000 = 50), while the equation frequency uses
    // the group's 5000 * 1000.
    EXPECT_EQ(Dev(PVTC_SENSOR_PD).inst[1].reg[5], 5u * 10000 / 1000);

    // Closing every sensor keeps the group's clock, signature and configured flag.
    ASSERT_EQ(pvtc_sensor_close(&a), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_close(&b), PVTC_OK);
    // With no sensor left open, the group still holds its divider, so a different one is still
    // refused.
    EXPECT_EQ(pvtc_sensor_configure(&c, 15000, 5000, nullptr, 0, 1), PVTC_E_SENSOR_REINIT);
    EXPECT_EQ(Group(PVTC_SENSOR_PD)->signature, kSigPd);
}

struct SignatureCase {
    const char *what;
    uint32_t inverted_xor;
    uint32_t bits;  // valid and fault bits of the read-backs
    int status;
};

// The device can corrupt the inverted signature through inverted_xor and can set the valid bit
// (16) and the fault bit (17) of the read-backs. A fault is reported even without the valid bit.
// Every failure leaves the group's signature at 0 and the sensor opened with no factor row.
TEST_F(SensorConfig, SignatureAndInvertedSignature) {
    const SignatureCase cases[] = {
        {"agree", 0, 1u << 16, PVTC_OK},
        {"inverted word differs", 0x0100, 1u << 16, PVTC_E_SENSOR_SIGNATURE},
        {"inverted word is the signature itself", 0xFFFF, 1u << 16, PVTC_E_SENSOR_SIGNATURE},
        {"fault bit", 0, 3u << 16, PVTC_IP_FAULT},
        {"fault bit without valid bit", 0, 2u << 16, PVTC_IP_FAULT},
        {"valid bit missing", 0, 0, PVTC_INVAL_IP_DATA},
    };
    for (const SignatureCase &c : cases) {
        SCOPED_TRACE(c.what);
        OpenFor(PVTC_SENSOR_TS);
        Dev(PVTC_SENSOR_TS).inverted_xor = c.inverted_xor;
        Dev(PVTC_SENSOR_TS).signature_bits = c.bits;
        rig.Bus().logging = true;
        pvtc_sensors_t s{};
        ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0x6, &s), PVTC_OK);
        EXPECT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, 0), c.status);
        EXPECT_EQ(Group(PVTC_SENSOR_TS)->signature, c.status == PVTC_OK ? kSigTs : 0u);
        if (c.status == PVTC_OK) continue;
        EXPECT_EQ(s.state, PVTC_STATE_OPENED);
        EXPECT_EQ(s.factor, nullptr);
        // A signature not kept is read again by the next configuration.
        Dev(PVTC_SENSOR_TS).inverted_xor = 0;
        Dev(PVTC_SENSOR_TS).signature_bits = 1u << 16;
        rig.Bus().log.clear();
        // Once the device is healthy again, the next configuration reads the signature exactly
        // once.
        EXPECT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, 0), PVTC_OK);
        EXPECT_EQ(SignatureReads(), 1);
    }
}

struct RowCase {
    uint32_t type;
    uint32_t signature;
    int row;  // -1: none
};

// The signature selects the factor row. A row of another type is refused with EINVAL, the same as
// an unknown signature, and leaves the sensor opened.
TEST_F(SensorConfig, FactorRowOfTheSignature) {
    const RowCase cases[] = {
        {PVTC_SENSOR_TS, 0xBB06, 0},
        {PVTC_SENSOR_TS, 0xBB27, 1},
        {PVTC_SENSOR_TS, 0xBB47, 2},
        {PVTC_SENSOR_TS, 0xBB67, 13},
        {PVTC_SENSOR_TS, 0xBB57, 14},
        {PVTC_SENSOR_PD, 0xBA25, 5},
        {PVTC_SENSOR_PD, 0xBA06, 12},
        {PVTC_SENSOR_PD, 0xBA04, 15},
        {PVTC_SENSOR_VM, 0xBC03, 3},
        {PVTC_SENSOR_VM, 0xBC14, 4},
        {PVTC_SENSOR_VM, 0xBC24, 9},
        {PVTC_SENSOR_DTS, 0xBD11, 6},
        {PVTC_SENSOR_DTS, 0xBD01, 7},
        {PVTC_SENSOR_DTS, 0xBD51, 8},
        {PVTC_SENSOR_DTS, 0xBD71, 10},
        {PVTC_SENSOR_DTS, 0xBD61, 11},
        {PVTC_SENSOR_TS, 0x1234, -1},
        {PVTC_SENSOR_TS, 0xBC24, -1},  // a VM row: another type's equations
        {PVTC_SENSOR_VM, 0xBB57, -1},
    };
    for (const RowCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << std::hex << c.signature);
        // Only the group of the type under test gets the case's signature.
        std::vector<GroupSpec> groups = GroupsOf(c.type);
        for (GroupSpec &g : groups) {
            if (g.type == c.type) g.signature = c.signature;
        }
        ASSERT_EQ(rig.Open(groups), PVTC_OK);
        pvtc_sensors_t s{};
        ASSERT_EQ(pvtc_sensor_open(&rig.h, c.type, 0, 1, &s), PVTC_OK);
        const int st =
            pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, DefaultChannels(c.type));
        if (c.row < 0) {
            EXPECT_EQ(st, PVTC_EINVAL);
            EXPECT_EQ(s.factor, nullptr);
            EXPECT_EQ(s.state, PVTC_STATE_OPENED);
            continue;
        }
        ASSERT_EQ(st, PVTC_OK);
        EXPECT_EQ(s.factor, &__pvtc_factors[c.row]);
        // The instance's block is the row's, except what configuration fills in for PD.
        pvtc_equation_t expected = __pvtc_factors[c.row].eq;
        // For PD, configuration fills selection (1 here, from the channel argument) and frequency
        // (sclk * 1000) into the group's copy.
        if (c.type == PVTC_SENSOR_PD) {
            expected.p.pd.selection = 1;
            expected.p.pd.frequency = kSClk * 1000;
        }
        EXPECT_EQ(std::memcmp(&Group(c.type)->eq[0], &expected, sizeof expected), 0);
    }
}

struct SelectionCase {
    uint32_t channels;
    int status;
    uint8_t selection;
};

// A PD channel argument must be a single bit 1 << k with k no more than 30, and it selects counter
// k + 1, so 1 << 22 gives 23. Zero, two bits, bit 31 and all ones are refused before any access.
// The sensor then has one channel.
TEST_F(SensorConfig, PdCounterSelection) {
    const SelectionCase cases[] = {
        {1, PVTC_OK, 1},
        {2, PVTC_OK, 2},
        {1u << 22, PVTC_OK, 23},
        {1u << 30, PVTC_OK, 31},
        {0, PVTC_E_INVALID_PARAM, 0},
        {3, PVTC_E_INVALID_PARAM, 0},
        {1u << 31, PVTC_E_INVALID_PARAM, 0},
        {0xFFFFFFFFu, PVTC_E_INVALID_PARAM, 0},
    };
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.channels);
        OpenFor(PVTC_SENSOR_PD);
        pvtc_sensors_t s{};
        ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 0x3, &s), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, c.channels), c.status);
        if (c.status != PVTC_OK) {
            EXPECT_EQ(rig.Bus().Accesses(), 0u);
            continue;
        }
        EXPECT_EQ(s.channel_mask, 1u);
        EXPECT_EQ(s.channel_count, 1);
        for (uint32_t i = 0; i < 2; ++i) {
            // The selection reaches bits 8-12 of register 1 and the shadow of each of the two
            // reserved instances.
            EXPECT_EQ(Group(PVTC_SENSOR_PD)->eq[i].p.pd.selection, c.selection);
            EXPECT_EQ(Group(PVTC_SENSOR_PD)->eq[i].p.pd.frequency, 5000000u);
            // Register 1: selection in bits 8-12; the all-zero counter table adds nothing.
            EXPECT_EQ(Dev(PVTC_SENSOR_PD).inst[i].reg[1], uint32_t{c.selection} << 8);
            EXPECT_EQ(Group(PVTC_SENSOR_PD)->shadow[i].reg1, uint32_t{c.selection} << 8);
        }
    }
}

// A block of the caller's, for one sensor type.
pvtc_equation_t BlockOf(int row) { return __pvtc_factors[row].eq; }

// The caller's block is copied into the group and completed there, so both the caller's block and
// factor row 12 stay byte for byte unchanged.
TEST_F(SensorConfig, CallerBlocksStayUnchanged) {
    OpenFor(PVTC_SENSOR_PD);
    pvtc_pd_counter_param_t table[PVTC_PD_COUNTER_ENTRIES] = {};
    // A channel argument of 4 is bit 2, which gives selection 3, so entry 3 is used and its a = 2,
    // s = 1 reach byte 2 of register 1.
    table[3] = {2, 1};
    pvtc_equation_t block = BlockOf(12);
    block.p.pd.counter = table;
    block.p.pd.ip_config = 5;
    block.p.pd.reg2 = 0x1A;  // only bits 0-3 reach register 2
    const pvtc_equation_t copy = block;
    pvtc_sensors_t s{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 0x1, &s), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, &block, 1, 4), PVTC_OK);
    EXPECT_EQ(std::memcmp(&block, &copy, sizeof block), 0);
    const pvtc_equation_t &kept = Group(PVTC_SENSOR_PD)->eq[0];
    EXPECT_EQ(kept.p.pd.selection, 3);
    EXPECT_EQ(kept.p.pd.frequency, 5000000u);
    // The kept block points at the caller's counter table rather than at a copy of it.
    EXPECT_EQ(kept.p.pd.counter, table);
    // Byte 1: ip field 5 in bits 5-7, selection 3; byte 2: a in bits 4-5, s in bits 0-1.
    EXPECT_EQ(Dev(PVTC_SENSOR_PD).inst[0].reg[1], (5u * 32 + 3) << 8 | (2u * 16 + 1) << 16);
    // reg2 0x1A keeps only its low four bits, 0xA.
    EXPECT_EQ(Dev(PVTC_SENSOR_PD).inst[0].reg[2], 0xAu);
    EXPECT_EQ(Group(PVTC_SENSOR_PD)->shadow[0].reg2, 0xAu);
    // The factor rows are never written either.
    EXPECT_EQ(__pvtc_factors[12].eq.p.pd.selection, 0);
    EXPECT_EQ(__pvtc_factors[12].eq.p.pd.frequency, 0u);
}

struct BlockRuleCase {
    const char *what;
    uint32_t count;
    bool pd_without_table;
    bool wide_counter_entry;  // a or s above 3 at the selection
    int status;
};

// Mask 0x7 opens three instances, so a block list needs 1 or 3 entries. Each PD block needs a
// counter table, and the entry at selection 1 must fit two-bit fields. A refusal leaves memory
// untouched.
TEST_F(SensorConfig, BlockListRules) {
    const BlockRuleCase cases[] = {
        {"count 0", 0, false, false, PVTC_EBADCONF},
        {"count above the instances", 4, false, false, PVTC_EBADCONF},
        {"count neither 1 nor the instances", 2, false, false, PVTC_EBADCONF},
        {"PD block without counter table", 3, true, false, PVTC_EBADCONF},
        {"PD counter entry wider than its register fields", 1, false, true, PVTC_EBADCONF},
        {"one per instance", 3, false, false, PVTC_OK},
        {"one for all", 1, false, false, PVTC_OK},
    };
    for (const BlockRuleCase &c : cases) {
        SCOPED_TRACE(c.what);
        OpenFor(PVTC_SENSOR_PD);
        pvtc_pd_counter_param_t table[PVTC_PD_COUNTER_ENTRIES] = {};
        table[1] =
            c.wide_counter_entry ? pvtc_pd_counter_param_t{4, 0} : pvtc_pd_counter_param_t{3, 3};
        pvtc_equation_t blocks[4];
        for (pvtc_equation_t &b : blocks) {
            b = BlockOf(12);
            b.p.pd.counter = table;
        }
        // In the count-3 case this leaves the third instance's block without a table.
        if (c.pd_without_table) blocks[2].p.pd.counter = nullptr;
        pvtc_sensors_t s{};
        ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 0x7, &s), PVTC_OK);
        const std::vector<uint8_t> before = rig.Snapshot();
        EXPECT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, blocks, c.count, 1), c.status);
        if (c.status != PVTC_OK) {
            EXPECT_EQ(rig.Snapshot(), before);
        } else {
            // Entry {3, 3} places a in bits 4-5 and s in bits 0-1 of byte 2, which gives 0x33.
            EXPECT_EQ(Dev(PVTC_SENSOR_PD).inst[2].reg[1] >> 16, 0x33u);
        }
    }
}

// Blocks are matched to the reserved instances in ascending order, and mask 0x92 reserves
// instances 1, 4 and 7.
TEST_F(SensorConfig, OneBlockPerInstanceInAscendingOrder) {
    OpenFor(PVTC_SENSOR_TS);
    pvtc_equation_t blocks[3];
    for (int k = 0; k < 3; ++k) {
        blocks[k] = BlockOf(14);
        blocks[k].p.ts.a = static_cast<float>(k);
        blocks[k].p.ts.resolution = static_cast<uint8_t>(8 + 2 * k);
        blocks[k].reg5_multiplier = 10u * (k + 1);
    }
    pvtc_sensors_t s{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0x92, &s), PVTC_OK);  // 1, 4, 7
    ASSERT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, blocks, 3, 0), PVTC_OK);
    const uint32_t instances[] = {1, 4, 7};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(Group(PVTC_SENSOR_TS)->eq[instances[k]].p.ts.a, static_cast<float>(k));
        // Resolutions 8, 10 and 12 are coded as 2, 1 and 0 from bit 5 of register 1.
        EXPECT_EQ(Dev(PVTC_SENSOR_TS).inst[instances[k]].reg[1], (2u - k) << 5);
        // Register 5 is the block's multiplier * sclk / 1000, so 10 * 5000 / 1000 = 50 for the
        // first block.
        EXPECT_EQ(Dev(PVTC_SENSOR_TS).inst[instances[k]].reg[5], 10u * (k + 1) * kSClk / 1000);
    }
}

struct WordCase {
    uint32_t type;
    int resolution;  // TS byte 8, VM byte 12; -1: the row's
    uint8_t dts_version;
    uint8_t dts_set;
    int status;
    uint32_t reg1;
};

// TS takes resolutions 8, 10 and 12 coded 2, 1, 0, and VM takes 8 to 14 coded 3 to 0, each shifted
// left 5 in register 1. Any other resolution is refused. DTS needs version 1 and puts the
// coefficient set in bit 0.
TEST_F(SensorConfig, IpConfigurationWords) {
    const WordCase cases[] = {
        {PVTC_SENSOR_TS, 8, 0, 0, PVTC_OK, 2u << 5},
        {PVTC_SENSOR_TS, 10, 0, 0, PVTC_OK, 1u << 5},
        {PVTC_SENSOR_TS, 12, 0, 0, PVTC_OK, 0},
        {PVTC_SENSOR_TS, 9, 0, 0, PVTC_E_SENSOR_RESOLUTION, 0},
        {PVTC_SENSOR_TS, 14, 0, 0, PVTC_E_SENSOR_RESOLUTION, 0},
        {PVTC_SENSOR_VM, 8, 0, 0, PVTC_OK, 3u << 5},
        {PVTC_SENSOR_VM, 10, 0, 0, PVTC_OK, 2u << 5},
        {PVTC_SENSOR_VM, 12, 0, 0, PVTC_OK, 1u << 5},
        {PVTC_SENSOR_VM, 14, 0, 0, PVTC_OK, 0},
        {PVTC_SENSOR_VM, 16, 0, 0, PVTC_E_SENSOR_RESOLUTION, 0},
        {PVTC_SENSOR_DTS, -1, 1, 0, PVTC_OK, 0},
        {PVTC_SENSOR_DTS, -1, 1, 1, PVTC_OK, 1},  // measures with coefficient set 1
        {PVTC_SENSOR_DTS, -1, 2, 0, PVTC_E_UNKNOWN_VERSION, 0},
    };
    // This holds the default factor row for each type value: the rows of kSigTs, kSigPd, kSigVm
    // and kSigDts.
    const int rows[] = {14, 12, 9, 6};
    for (const WordCase &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.type << " res " << c.resolution << " version " << int{c.dts_version});
        OpenFor(c.type);
        pvtc_equation_t block = BlockOf(rows[c.type]);
        if (c.type == PVTC_SENSOR_TS) block.p.ts.resolution = static_cast<uint8_t>(c.resolution);
        if (c.type == PVTC_SENSOR_VM) block.p.vm.resolution = static_cast<uint8_t>(c.resolution);
        if (c.type == PVTC_SENSOR_DTS) {
            block.p.dts.version = c.dts_version;
            block.p.dts.coeff_set = c.dts_set;
        }
        pvtc_sensors_t s{};
        ASSERT_EQ(pvtc_sensor_open(&rig.h, c.type, 0, 1, &s), PVTC_OK);
        EXPECT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, &block, 1, DefaultChannels(c.type)),
                  c.status);
        if (c.status == PVTC_OK) {
            EXPECT_EQ(Dev(c.type).inst[0].reg[1], c.reg1);
        }
    }

    // DTS: fields of bytes 20 and 21 in byte 2 of register 1, byte 22 in register 6.
    OpenFor(PVTC_SENSOR_DTS);
    pvtc_equation_t block = BlockOf(6);
    block.p.dts.ip20 = 0x25;  // 5 bits: 0x05
    block.p.dts.ip21 = 0x0B;  // 3 bits: 3
    block.p.dts.reg6 = 0xC3;
    pvtc_sensors_t s{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_DTS, 0, 1, &s), PVTC_OK);
    // ip20 is cut to 5 bits (0x25 gives 5) and ip21 to 3 bits (0x0B gives 3), packed as ip21 << 5
    // | ip20 into byte 2. Channel argument 0x3 goes to register 4.
    ASSERT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, &block, 1, 0x3), PVTC_OK);
    EXPECT_EQ(Dev(PVTC_SENSOR_DTS).inst[0].reg[1], (3u * 32 + 5) << 16);
    EXPECT_EQ(Dev(PVTC_SENSOR_DTS).inst[0].reg[6], 0xC3u);
    EXPECT_EQ(Dev(PVTC_SENSOR_DTS).inst[0].reg[4], 0x3u);
}

struct TraceCase {
    uint32_t type;
    uint32_t mask;
    const char *trace;
};

TEST_F(SensorConfig, SdifTrafficInOrder) {
    // Signature, inverted signature, then per instance: register 5, (channels), register 1,
    // (register 2 or 6), idle, verification; finally the complement exclusion.
    const TraceCase cases[] = {
        {PVTC_SENSOR_TS, 0x6,
         "Xfd W1=8 W0=106 Xf9 W0=2 "
         "Xfd W1=9 W0=106 Xf9 W0=2 "
         "Xfd W5=64 W1=0 W0=2 Xfd R1 Xf9 W0=2 "
         "Xfb W5=64 W1=0 W0=2 Xfb R1 Xf9 W0=2 "
         "Xf9"},
        {PVTC_SENSOR_PD, 0x1,
         "Xfffffe W1=8 W0=106 Xfffffe W0=2 "
         "Xfffffe W1=9 W0=106 Xfffffe W0=2 "
         "Xfffffe W5=19 W1=100 W2=0 W0=2 Xfffffe R1 R2 Xfffffe W0=2 "
         "Xfffffe"},
        {PVTC_SENSOR_VM, 0x1,
         "Xfe W1=8 W0=506 Xfe W0=402 "
         "Xfe W1=9 W0=506 Xfe W0=402 "
         "Xfe W5=19 W4=ffff W1=0 W0=402 Xfe R1 Xfe W0=402 "
         "Xfe"},
        {PVTC_SENSOR_DTS, 0x80,
         "X7f W1=8 W0=506 X7f W0=402 "
         "X7f W1=9 W0=506 X7f W0=402 "
         "X7f W5=32 W4=ffff W1=0 W6=c0 W0=402 X7f R1 R6 X7f W0=402 "
         "X7f"},
    };
    // The X entries are exclusion masks: the complement of one instance while that instance is
    // addressed (TS mask 0x6 gives fd for instance 1 and fb for instance 2), and the sensor's
    // complement (f9) between steps.
    for (const TraceCase &c : cases) {
        SCOPED_TRACE(c.type);
        OpenFor(c.type);
        rig.Bus().logging = true;
        const Sensor sensor = OpenConfigured(rig, c.type, c.mask);
        ASSERT_EQ(sensor.configure, PVTC_OK);
        EXPECT_EQ(SdifTrace(rig, c.type), c.trace);
        // After the last exclusion write, the sensor's complement stays in group register 20.
        EXPECT_EQ(rig.Reg(rig.Common(c.type, 20)), sensor.s.complement);
    }
}

// VM and DTS take a 16-bit channel mask. Zero and any subset pass and reach register 4 of each
// reserved instance, while any bit above 15 is refused before any access.
TEST_F(SensorConfig, ChannelArgumentOfMultiChannelGroups) {
    const std::pair<uint32_t, int> cases[] = {
        {0xFFFF, PVTC_OK},
        {0x8001, PVTC_OK},
        {0, PVTC_OK},
        {0x10000, PVTC_E_INVALID_PARAM},
        {0x1FFFF, PVTC_E_INVALID_PARAM},
        {0x80000000u, PVTC_E_INVALID_PARAM},
    };
    for (uint32_t type : {uint32_t{PVTC_SENSOR_VM}, uint32_t{PVTC_SENSOR_DTS}}) {
        for (const auto &[channels, status] : cases) {
            SCOPED_TRACE(::testing::Message() << type << " " << std::hex << channels);
            OpenFor(type);
            const Sensor sensor = OpenConfigured(rig, type, 0x3, channels);
            ASSERT_EQ(sensor.configure, status);
            if (status != PVTC_OK) {
                EXPECT_EQ(rig.Bus().Accesses(), 0u);
                continue;
            }
            EXPECT_EQ(sensor.s.channel_mask, channels);
            EXPECT_EQ(sensor.s.channel_count, __builtin_popcount(channels));
            // Instance 1 is the second instance of mask 0x3.
            EXPECT_EQ(Dev(type).inst[1].reg[4], channels);
        }
    }
    // TS ignores the argument.
    OpenFor(PVTC_SENSOR_TS);
    // TS disregards even an argument that VM or PD would refuse, and keeps one channel with mask
    // 1.
    const Sensor ts = OpenConfigured(rig, PVTC_SENSOR_TS, 0x1, 0xFFFFFFFFu - 1);
    ASSERT_EQ(ts.configure, PVTC_OK);
    EXPECT_EQ(ts.s.channel_mask, 1u);
    EXPECT_EQ(ts.s.channel_count, 1);
}

struct VerifyCase {
    uint32_t type;
    uint32_t reg;  // sensor register whose read-back differs
    uint32_t xor_bits;
    int status;
};

// readback_xor flips bits of what the device returns for one sensor register, so the word written
// and its read-back differ. Registers 1, 2 and 6 are compared; register 5 is not.
TEST_F(SensorConfig, ReadBackVerification) {
    const VerifyCase cases[] = {
        {PVTC_SENSOR_TS, 1, 0x20, PVTC_E_INVALID_CONFIG},
        {PVTC_SENSOR_TS, 1, 0x100000, PVTC_E_INVALID_CONFIG},  // beyond the word's bytes
        {PVTC_SENSOR_PD, 1, 0x1, PVTC_E_INVALID_CONFIG},
        {PVTC_SENSOR_PD, 2, 0x1, PVTC_E_INVALID_CONFIG},
        {PVTC_SENSOR_DTS, 6, 0x1, PVTC_E_INVALID_CONFIG},
        {PVTC_SENSOR_VM, 5, 0x1, PVTC_OK},  // register 5 is not verified
    };
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " register " << c.reg);
        OpenFor(c.type);
        Dev(c.type).readback_xor[c.reg] = c.xor_bits;
        rig.Bus().logging = true;
        const Sensor sensor = OpenConfigured(rig, c.type, 0x3);
        EXPECT_EQ(sensor.configure, c.status);
        if (c.status == PVTC_OK) continue;
        // The first instance that differs ends the configuration: the second is not touched.
        EXPECT_EQ(sensor.s.state, PVTC_STATE_OPENED);
        // Instance 0 fails first, so instance 1 never has its register 5 written and the group is
        // not marked configured.
        EXPECT_EQ(Dev(c.type).inst[1].reg[5], 0u);
        EXPECT_EQ(Group(c.type)->configured, 0);
    }

    // verify_cfg_registers on its own.
    OpenFor(PVTC_SENSOR_TS);
    Sensor sensor = OpenConfigured(rig, PVTC_SENSOR_TS, 0x6);
    ASSERT_EQ(sensor.configure, PVTC_OK);
    // Mask 0x6 reserves instance 2 but not instance 0, and 40 is beyond the group.
    EXPECT_EQ(verify_cfg_registers(&sensor.s, 2), PVTC_OK);
    EXPECT_EQ(verify_cfg_registers(&sensor.s, 0), PVTC_E_INVALID_PARAM);  // not the sensor's
    EXPECT_EQ(verify_cfg_registers(&sensor.s, 40), PVTC_E_INVALID_PARAM);
    // A change to the device's register itself, with no read-back flip, is caught too.
    Dev(PVTC_SENSOR_TS).inst[2].reg[1] ^= 0x40;
    EXPECT_EQ(verify_cfg_registers(&sensor.s, 2), PVTC_E_INVALID_CONFIG);
    EXPECT_EQ(verify_cfg_registers(nullptr, 2), PVTC_E_INVALID_GROUP);
}

// A reconfiguration that fails verification keeps the previous channels and the running state.
TEST_F(SensorConfig, FailedReconfigurationKeepsTheChannels) {
    OpenFor(PVTC_SENSOR_VM);
    Sensor sensor = OpenConfigured(rig, PVTC_SENSOR_VM, 0x3, 0x3);
    ASSERT_EQ(sensor.configure, PVTC_OK);
    ASSERT_EQ(pvtc_sensor_run(&sensor.s, 1), PVTC_OK);
    Dev(PVTC_SENSOR_VM).readback_xor[1] = 1;
    EXPECT_EQ(pvtc_sensor_configure(&sensor.s, kIpClk, kSClk, nullptr, 0, 0xFFFF),
              PVTC_E_INVALID_CONFIG);
    // The readout still sizes and places its records by the same two channels.
    EXPECT_EQ(sensor.s.state, PVTC_STATE_RUNNING);
    EXPECT_EQ(sensor.s.channel_mask, 0x3u);
    EXPECT_EQ(sensor.s.channel_count, 2);
    pvtc_sensor_value_t out[4] = {};
    EXPECT_EQ(pvtc_sensor_get_values(&sensor.s, out, 4, 0), PVTC_OK);
}

// The handle checks cover no group (a zeroed or null sensor), no controller, an out-of-range type
// and then a free state.
TEST_F(SensorConfig, StatesAndHandleChecks) {
    OpenFor(PVTC_SENSOR_TS);
    pvtc_sensors_t zeroed{};
    EXPECT_EQ(pvtc_sensor_configure(&zeroed, kIpClk, kSClk, nullptr, 0, 0), PVTC_E_INVALID_GROUP);
    EXPECT_EQ(pvtc_sensor_configure(nullptr, kIpClk, kSClk, nullptr, 0, 0), PVTC_E_INVALID_GROUP);
    pvtc_sensors_t s{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 1, &s), PVTC_OK);
    pvtc_sensors_t bad = s;
    bad.pvtc = nullptr;
    EXPECT_EQ(pvtc_sensor_configure(&bad, kIpClk, kSClk, nullptr, 0, 0), PVTC_E_INVALID_PVTC);
    bad = s;
    bad.type = 4;
    EXPECT_EQ(pvtc_sensor_configure(&bad, kIpClk, kSClk, nullptr, 0, 0), PVTC_E_SENSOR_TYPE);
    bad = s;
    bad.state = PVTC_STATE_FREE;
    EXPECT_EQ(pvtc_sensor_configure(&bad, kIpClk, kSClk, nullptr, 0, 0), PVTC_E_INVALID_STATE);

    // Configuration may be repeated in any state from 1 on, and always ends in state 2.
    for (uint32_t state :
         {PVTC_STATE_OPENED, PVTC_STATE_CONFIGURED, PVTC_STATE_RUNNING, PVTC_STATE_GROUP_READOUT}) {
        // Each state from opened through group readout is accepted, and each one ends configured.
        s.state = state;
        EXPECT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, 0), PVTC_OK) << state;
        EXPECT_EQ(s.state, PVTC_STATE_CONFIGURED);
    }
}

}  // namespace
