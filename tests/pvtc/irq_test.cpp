// Interrupt configuration and status, threshold alarms, masking, and the group queries.
#include <gtest/gtest.h>

#include "rig.h"

using namespace pvtctest;

namespace {

// Offsets read and written straight through SetReg and Reg. In the global line register these
// tests use bit 0x2 for TS and bit 0x4 for VM. Offset 116 holds TS's raw pending bits, one per
// instance.
constexpr int32_t kGlobalEnable = 64;
constexpr int32_t kMaskTs = 84, kMaskVm = 88;
constexpr int32_t kRawTs = 116;

// Each case that needs a new controller calls SetUp again, which reopens the rig with TS, PD and
// VM groups.
class Irq : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rig.Open({{PVTC_SENSOR_TS, 8, kSigTs},
                            {PVTC_SENSOR_PD, 24, kSigPd},
                            {PVTC_SENSOR_VM, 8, kSigVm}}),
                  PVTC_OK);
    }
    // Counts are reset after opening and configuring, so bus counts seen later cover only the
    // operation under test.
    pvtc_sensors_t Configured(uint32_t type, uint32_t mask, uint32_t channels = 0xFFFFFFFFu) {
        Sensor sensor = OpenConfigured(rig, type, mask, channels);
        EXPECT_EQ(sensor.configure, PVTC_OK);
        rig.Bus().ResetCounts();
        return sensor.s;
    }
    uint32_t InstReg(uint32_t type, uint32_t i, uint32_t reg) {
        return rig.Reg(rig.Inst(type, i, reg));
    }
    uint32_t ChanReg(uint32_t type, uint32_t i, uint32_t c, uint32_t reg) {
        return rig.Reg(rig.Chan(type, i, c, reg));
    }

    MemoryRig rig;
};

// Packs two 16-bit halves, the first one high. A threshold entry {300, 0, 200, 0} is expected in
// its register as Word(300, 200), which is 0x012C00C8.
constexpr uint32_t Word(uint16_t first, uint16_t second) { return uint32_t{first} << 16 | second; }

struct RefusedCase {
    const char *what;
    uint32_t type;
    pvtc_irq_cfg_t cfg;
    uint32_t count;  // records given
};

// Every refusal must come with zero bus accesses and an unchanged register snapshot. This proves
// that all records are checked before the first write. Each case runs on a sensor of three
// instances, mask 0x7, with channel 0 only.
TEST_F(Irq, RecordsAreCheckedBeforeAnyWrite) {
    static const pvtc_irq_threshold_t two[2] = {{300, 0, 200, 0}, {100, 0, 150, 0}};
    static const pvtc_irq_threshold_t three[3] = {};
    const RefusedCase cases[] = {
        {"sources above 15", PVTC_SENSOR_TS, {16, 0, 0, 0, nullptr, 0}, 1},
        {"no source, unmasked", PVTC_SENSOR_TS, {0, 0, 0, 1, nullptr, 0}, 1},
        {"alarms without thresholds", PVTC_SENSOR_TS, {0xC, 0, 0, 0, nullptr, 0}, 1},
        {"three entries for two alarms", PVTC_SENSOR_TS, {0xC, 0, 0, 0, three, 3}, 1},
        {"two entries for one alarm", PVTC_SENSOR_TS, {0x4, 0, 0, 0, two, 2}, 1},
        {"no threshold entry", PVTC_SENSOR_TS, {0x8, 0, 0, 0, two, 0}, 1},
        {"alarm A source without A channels", PVTC_SENSOR_VM, {4, 0, 0, 0, two, 1}, 1},
        {"A channels without the alarm A source", PVTC_SENSOR_VM, {1, 1, 0, 0, two, 1}, 1},
        {"A channels outside the sensor's", PVTC_SENSOR_VM, {4, 0x3, 0, 0, two, 1}, 1},
        {"B channels outside the sensor's", PVTC_SENSOR_VM, {8, 0, 0x2, 0, two, 1}, 1},
        {"three entries for two alarm channels", PVTC_SENSOR_VM, {0xC, 1, 1, 0, three, 3}, 1},
        {"two records for three instances", PVTC_SENSOR_TS, {1, 0, 0, 0, nullptr, 0}, 2},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Giving 2 records to 3 instances is refused, while the other cases pass 1 record. So the
        // count must be 1 or equal to the number of instances.
        pvtc_sensors_t s = Configured(c.type, 0x7, 0x1);
        const pvtc_irq_cfg_t records[3] = {c.cfg, c.cfg, c.cfg};
        const std::vector<uint8_t> before = rig.Snapshot();
        EXPECT_EQ(pvtc_sensor_irq_set(&s, records, c.count, 1), PVTC_E_INVALID_CONFIG);
        EXPECT_EQ(rig.Bus().Accesses(), 0u);
        EXPECT_EQ(rig.Snapshot(), before);
    }

    // One bad record among one per instance spoils them all.
    SetUp();
    pvtc_sensors_t s = Configured(PVTC_SENSOR_TS, 0x7);
    // The third record has no source yet asks to be unmasked, so all three are refused, and the
    // two valid ones are not written either.
    const pvtc_irq_cfg_t records[3] = {
        {1, 0, 0, 1, nullptr, 0}, {2, 0, 0, 1, nullptr, 0}, {0, 0, 0, 1, nullptr, 0}};
    EXPECT_EQ(pvtc_sensor_irq_set(&s, records, 3, 0), PVTC_E_INVALID_CONFIG);
    EXPECT_EQ(rig.Bus().Accesses(), 0u);

    pvtc_sensors_t opened{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 1, &opened), PVTC_OK);
    // A sensor that is only opened, and not configured, is refused by state. A null sensor is
    // refused as a group error.
    EXPECT_EQ(pvtc_sensor_irq_set(&opened, nullptr, 0, 0), PVTC_E_INVALID_STATE);
    EXPECT_EQ(pvtc_sensor_irq_set(nullptr, nullptr, 0, 0), PVTC_E_INVALID_GROUP);
}

// The expected instance enable register and the channel-0 alarm A and B threshold registers after
// the call.
struct SingleCase {
    const char *what;
    uint32_t sources;
    uint32_t threshold_count;
    uint32_t enable, alarm_a, alarm_b;
};

// Source bits 0x1 and 0x2 land as 0x1 and 0x2 in the enable register; alarm A (0x4) lands as 0x8
// and alarm B (0x8) as 0x10. So 0xF becomes 0x1B. A single threshold entry serves both alarms.
// With alarm B alone, B takes the first entry. An alarm without a source gets 0 written.
TEST_F(Irq, SingleChannelSourcesAndThresholds) {
    static const pvtc_irq_threshold_t list[2] = {{300, 0, 200, 0}, {100, 0, 150, 0}};
    const SingleCase cases[] = {
        {"both alarms, an entry each", 0xC, 2, 0x18, Word(300, 200), Word(100, 150)},
        {"both alarms, one entry", 0xC, 1, 0x18, Word(300, 200), Word(300, 200)},
        {"every source", 0xF, 2, 0x1B, Word(300, 200), Word(100, 150)},
        {"alarm B only", 0x8, 1, 0x10, 0, Word(300, 200)},
        {"fault and data ready, list unused", 0x3, 2, 0x03, 0, 0},
    };
    for (const SingleCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Mask 0x5 holds instances 0 and 2, so instance 1 must stay untouched.
        pvtc_sensors_t s = Configured(PVTC_SENSOR_TS, 0x5);
        rig.SetReg(rig.Chan(PVTC_SENSOR_TS, 0, 0, 0), 0xFFFF);  // replaced
        const pvtc_irq_cfg_t cfg = {c.sources, 0, 0, 1, list, c.threshold_count};
        ASSERT_EQ(pvtc_sensor_irq_set(&s, &cfg, 1, 0), PVTC_OK);
        for (uint32_t i : {0u, 2u}) {
            EXPECT_EQ(InstReg(PVTC_SENSOR_TS, i, 0), c.enable);
            EXPECT_EQ(ChanReg(PVTC_SENSOR_TS, i, 0, 0), c.alarm_a);
            EXPECT_EQ(ChanReg(PVTC_SENSOR_TS, i, 0, 4), c.alarm_b);
        }
        EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 1, 0), 0u);  // not the sensor's
    }
}

// On a multi-channel sensor, alarm A goes to the channel-enable register at 16 and alarm B to the
// one at 32. Entries are taken by A's channels ascending, then B's: channel 0 A gets entry 0,
// channel 2 A gets entry 1, channel 1 B gets entry 2.
TEST_F(Irq, MultiChannelAlarmChannels) {
    static const pvtc_irq_threshold_t list[3] = {{1, 0, 2, 0}, {3, 0, 4, 0}, {5, 0, 6, 0}};
    // A on channels 0 and 2, B on channel 1, of channels 0-2: each alarm its entry in order.
    pvtc_sensors_t s = Configured(PVTC_SENSOR_VM, 0x1, 0x7);
    pvtc_irq_cfg_t cfg = {0xF, 0x5, 0x2, 1, list, 3};
    ASSERT_EQ(pvtc_sensor_irq_set(&s, &cfg, 1, 0), PVTC_OK);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 0, 0), 0x3u);  // alarms are enabled per channel instead
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 0, 16), 0x5u);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 0, 32), 0x2u);
    const uint32_t a[3] = {Word(1, 2), 0, Word(3, 4)};
    const uint32_t b[3] = {0, Word(5, 6), 0};
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(ChanReg(PVTC_SENSOR_VM, 0, c, 0), a[c]) << c;
        EXPECT_EQ(ChanReg(PVTC_SENSOR_VM, 0, c, 4), b[c]) << c;
    }
    // Channel enables, instance enable, thresholds, mask, line: only the sensor's channels.
    EXPECT_EQ(rig.Bus().writes, 2u + 1 + 2 * 3 + 1 + 1);
    // One entry for all alarms.
    cfg.threshold_count = 1;
    // With one entry, every enabled alarm channel gets entry 0, while channel 1, which has no A
    // alarm, stays 0.
    ASSERT_EQ(pvtc_sensor_irq_set(&s, &cfg, 1, 0), PVTC_OK);
    EXPECT_EQ(ChanReg(PVTC_SENSOR_VM, 0, 2, 0), Word(1, 2));
    EXPECT_EQ(ChanReg(PVTC_SENSOR_VM, 0, 1, 4), Word(1, 2));
    EXPECT_EQ(ChanReg(PVTC_SENSOR_VM, 0, 1, 0), 0u);
}

// Records go to the sensor's instances in ascending order: record 0 to instance 1, record 1 to
// instance 3. A mask field of 0 sets the instance's mask bit. The line comes on because instance 3
// has a source and is unmasked.
TEST_F(Irq, OneRecordPerInstance) {
    pvtc_sensors_t s = Configured(PVTC_SENSOR_TS, 0x0A);  // instances 1 and 3
    const pvtc_irq_cfg_t records[2] = {{0x1, 0, 0, 0, nullptr, 0}, {0x2, 0, 0, 1, nullptr, 0}};
    rig.SetReg(kMaskTs, 0);
    ASSERT_EQ(pvtc_sensor_irq_set(&s, records, 2, 0), PVTC_OK);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 1, 0), 0x1u);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 3, 0), 0x2u);
    EXPECT_EQ(rig.Reg(kMaskTs), 0x2u);  // instance 1 masked, instance 3 not
    EXPECT_EQ(rig.Reg(kGlobalEnable), 0x2u);
}

TEST_F(Irq, MaskRegisterAndGlobalLine) {
    pvtc_sensors_t s = Configured(PVTC_SENSOR_TS, 0x3);
    rig.SetReg(kMaskTs, 0xFF);
    rig.SetReg(kGlobalEnable, 0x4);  // VM's line, which stays as it is
    const pvtc_irq_cfg_t unmasked = {0x2, 0, 0, 1, nullptr, 0};
    ASSERT_EQ(pvtc_sensor_irq_set(&s, &unmasked, 1, 0), PVTC_OK);
    // Instances without a source lose their mask bit; the sensor's are unmasked.
    EXPECT_EQ(rig.Reg(kMaskTs), 0x00u);
    EXPECT_EQ(rig.Reg(kGlobalEnable), 0x6u);

    // With the sensor's instances masked, no TS source is left unmasked, so the TS bit leaves the
    // line and only VM's 0x4 stays.
    const pvtc_irq_cfg_t masked = {0x2, 0, 0, 0, nullptr, 0};
    ASSERT_EQ(pvtc_sensor_irq_set(&s, &masked, 1, 1), PVTC_OK);
    EXPECT_EQ(rig.Reg(kMaskTs), 0x03u);
    EXPECT_EQ(rig.Reg(kGlobalEnable), 0x4u);

    // Another sensor's unmasked instance with a source keeps the line on.
    rig.SetReg(rig.Inst(PVTC_SENSOR_TS, 5, 0), 0x1);
    rig.SetReg(kMaskTs, 0x03);
    rig.SetReg(rig.Chan(PVTC_SENSOR_TS, 0, 0, 0), 0x1234);
    ASSERT_EQ(pvtc_sensor_irq_set(&s, nullptr, 0, 0), PVTC_OK);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 0, 0), 0u);
    EXPECT_EQ(ChanReg(PVTC_SENSOR_TS, 0, 0, 0), 0u);
    EXPECT_EQ(ChanReg(PVTC_SENSOR_TS, 1, 0, 4), 0u);
    EXPECT_EQ(rig.Reg(kMaskTs), 0x00u);
    EXPECT_EQ(rig.Reg(kGlobalEnable), 0x6u);
    rig.SetReg(kMaskTs, 0x20);
    ASSERT_EQ(pvtc_sensor_irq_set(&s, nullptr, 0, 0), PVTC_OK);
    EXPECT_EQ(rig.Reg(kMaskTs), 0x20u);
    EXPECT_EQ(rig.Reg(kGlobalEnable), 0x4u);

    // VM: its own mask register and line; an enabled alarm channel is a source.
    pvtc_sensors_t vm = Configured(PVTC_SENSOR_VM, 0x1, 0x1);
    static const pvtc_irq_threshold_t level[1] = {{9, 0, 8, 0}};
    const pvtc_irq_cfg_t alarm = {0x4, 0x1, 0, 1, level, 1};
    ASSERT_EQ(pvtc_sensor_irq_set(&vm, &alarm, 1, 0), PVTC_OK);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 0, 0), 0u);
    EXPECT_EQ(rig.Reg(kMaskVm), 0x0u);
    EXPECT_EQ(rig.Reg(kGlobalEnable) & 0x4u, 0x4u);
}

// Status read at 4 and 20 is written back to the clear registers at 8 and 24. Global-line writes
// are logged to check the off-then-on order.
TEST_F(Irq, SetClearsPendingEventsAndHonoursGlobal) {
    pvtc_sensors_t s = Configured(PVTC_SENSOR_VM, 0x1, 0x3);
    rig.SetReg(rig.Inst(PVTC_SENSOR_VM, 0, 4), 0x3);
    rig.SetReg(rig.Inst(PVTC_SENSOR_VM, 0, 20), 0x2);
    rig.SetReg(kGlobalEnable, 0x4);
    rig.Bus().logging = true;
    const pvtc_irq_cfg_t cfg = {0x2, 0, 0, 1, nullptr, 0};
    ASSERT_EQ(pvtc_sensor_irq_set(&s, &cfg, 1, 1), PVTC_OK);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 0, 8), 0x3u);   // event clear
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 0, 24), 0x2u);  // alarm A channel clear
    // The line is off while the instances are programmed, then set from the result.
    std::vector<uint32_t> global_writes;
    for (const Access &a : rig.Bus().log) {
        if (a.kind == Access::kWrite && a.offset == kGlobalEnable) global_writes.push_back(a.value);
    }
    EXPECT_EQ(global_writes, (std::vector<uint32_t>{0x0, 0x4}));
}

// Only instances pending in the raw register at 116 are read. Instance 1 has events, but its raw
// bit is clear, so its flags are 0 and nothing is cleared. Event 0x1B maps to flags 0xF, as the
// enable bits do in reverse. The 0xAB fill checks that zero fields and alarm B are written.
TEST_F(Irq, GetReadsAndClearsPendingEvents) {
    pvtc_sensors_t ts = Configured(PVTC_SENSOR_TS, 0x7);
    rig.SetReg(kRawTs, 0x5 | 0x80);  // instance 7 is not the sensor's
    rig.SetReg(rig.Inst(PVTC_SENSOR_TS, 0, 4), 0x1B);
    rig.SetReg(rig.Inst(PVTC_SENSOR_TS, 1, 4), 0x1B);  // not pending in the raw status
    rig.SetReg(rig.Inst(PVTC_SENSOR_TS, 2, 4), 0x02);
    rig.SetReg(kGlobalEnable, 0x2);
    pvtc_irq_status_t out[3];
    std::memset(out, 0xAB, sizeof out);
    rig.Bus().logging = true;
    ASSERT_EQ(pvtc_sensor_irq_get(&ts, out, 3, 1), PVTC_OK);
    EXPECT_EQ(out[0].flags, 0xF);
    EXPECT_EQ(out[1].flags, 0);
    EXPECT_EQ(out[1].alarm_a_channels, 0u);
    EXPECT_EQ(out[2].flags, 0x2);
    for (const auto &r : out) {
        EXPECT_EQ(r.zero[0] | r.zero[1] | r.zero[2], 0);
        EXPECT_EQ(r.alarm_b_channels, 0u);
    }
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 0, 8), 0x1Bu);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 1, 8), 0u);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 2, 8), 0x2u);
    // The line was off during the call and is back as it was.
    EXPECT_EQ(rig.Reg(kGlobalEnable), 0x2u);
    // The first access of the call is on the global line register, taken before any instance is
    // touched.
    EXPECT_EQ(rig.Bus().log.front().offset, uint32_t{kGlobalEnable});

    // Fewer records than instances: only the first instances are read.
    pvtc_irq_status_t one;
    // With the clear register reset and only one record given, instance 2 is not read, so its
    // clear register stays 0.
    rig.SetReg(rig.Inst(PVTC_SENSOR_TS, 2, 8), 0);
    ASSERT_EQ(pvtc_sensor_irq_get(&ts, &one, 1, 0), PVTC_OK);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 2, 8), 0u);
    EXPECT_EQ(pvtc_sensor_irq_get(&ts, nullptr, 1, 0), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(pvtc_sensor_irq_get(&ts, &one, 0, 0), PVTC_E_INVALID_PARAM);

    // Multi-channel: alarm channels are reported and cleared.
    pvtc_sensors_t vm = Configured(PVTC_SENSOR_VM, 0x2);
    rig.SetReg(120, 0x2);
    rig.SetReg(rig.Inst(PVTC_SENSOR_VM, 1, 20), 0x5);
    rig.SetReg(rig.Inst(PVTC_SENSOR_VM, 1, 4), 0x2);
    ASSERT_EQ(pvtc_sensor_irq_get(&vm, &one, 1, 0), PVTC_OK);
    EXPECT_EQ(one.flags, 0x2 | 0x4);
    EXPECT_EQ(one.alarm_a_channels, 0x5u);
    EXPECT_EQ(one.alarm_b_channels, 0u);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 1, 24), 0x5u);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 1, 40), 0u);
}

// Each instance held by an open sensor is cleared, whatever its pending status: TS instances 0 and
// 1 with 0x1B, and VM instance 2 with 0x3 and 0xFFFF on both alarm clears. Writes: line off, 2 TS,
// 3 VM, line restored, for 7 in all.
TEST_F(Irq, ClearIrqsOfEveryHeldInstance) {
    (void)Configured(PVTC_SENSOR_TS, 0x3);
    (void)Configured(PVTC_SENSOR_VM, 0x4);
    rig.SetReg(kGlobalEnable, 0xE);
    rig.Bus().logging = true;
    ASSERT_EQ(pvtc_clear_irqs(&rig.h, 1), PVTC_OK);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 0, 8), 0x1Bu);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 1, 8), 0x1Bu);
    EXPECT_EQ(InstReg(PVTC_SENSOR_TS, 2, 8), 0u);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 2, 8), 0x3u);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 2, 24), 0xFFFFu);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 2, 40), 0xFFFFu);
    EXPECT_EQ(InstReg(PVTC_SENSOR_VM, 1, 8), 0u);
    EXPECT_EQ(rig.Bus().writes, 1u + 2 + 3 + 1);
    EXPECT_EQ(rig.Reg(kGlobalEnable), 0xEu);
    EXPECT_EQ(rig.Bus().log[1].value, 0u);  // cleared for the time of the call

    EXPECT_EQ(pvtc_clear_irqs(nullptr, 0), PVTC_E_INVALID_PVTC);
    pvtc_t zeroed{};
    EXPECT_EQ(pvtc_clear_irqs(&zeroed, 1), PVTC_E_NO_IMPLEMENTED);
}

struct ItemCase {
    uint32_t item;
    uint32_t count;
    uint64_t size;
    int status;
};

// Size rules traced from the cases. Item 1 needs 4×count, item 2 needs 4×count, and item 3 needs
// 8×count, all with a nonzero count. Items 5 and 6 need count 1 and size 8. Item 0 on a TS sensor
// gives a type error only when the size is right, so the size is checked first.
TEST_F(Irq, GroupItemSizeRules) {
    pvtc_sensors_t s = Configured(PVTC_SENSOR_TS, 0xFF);
    const ItemCase cases[] = {
        {1, 1, 4, PVTC_OK},
        {1, 2, 8, PVTC_OK},
        {1, 0, 0, PVTC_EINVAL},
        {1, 1, 8, PVTC_EINVAL},
        {2, 8, 32, PVTC_OK},
        {2, 8, 31, PVTC_EINVAL},
        {3, 2, 16, PVTC_OK},
        {3, 2, 8, PVTC_EINVAL},
        {3, 0, 0, PVTC_EINVAL},
        {5, 1, 8, PVTC_OK},
        {5, 1, 4, PVTC_EINVAL},
        {5, 2, 8, PVTC_EINVAL},
        {6, 1, 8, PVTC_OK},
        {6, 2, 16, PVTC_EINVAL},
        {0, 1, 4, PVTC_E_SENSOR_TYPE},
        {0, 1, 8, PVTC_EINVAL},
        {4, 1, 4, PVTC_E_NO_IMPLEMENTED},
        {7, 1, 4, PVTC_E_NO_IMPLEMENTED},
        {1, 0x40000000, 0x100000000ull, PVTC_OK},  // 4 x count in 64 bits
    };
    uint32_t out[16];
    for (const ItemCase &c : cases) {
        // Items such as fault words and DTS codes leave the handle in GROUP_READOUT, so the state
        // is reset before each call.
        s.state = PVTC_STATE_CONFIGURED;
        EXPECT_EQ(pvtc_group_get(&s, c.item, out, c.count, c.size), c.status)
            << c.item << " " << c.count << " " << c.size;
    }
    // A null output is refused before anything else is read. A sensor that is only opened is
    // refused by state even for a well-formed item-5 request.
    EXPECT_EQ(pvtc_group_get(&s, 1, nullptr, 1, 4), PVTC_EINVAL);
    EXPECT_EQ(pvtc_group_get(nullptr, 1, out, 1, 4), PVTC_E_INVALID_GROUP);
    pvtc_sensors_t opened{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 1, &opened), PVTC_OK);
    EXPECT_EQ(pvtc_group_get(&opened, 5, out, 1, 8), PVTC_E_INVALID_STATE);

    // A null data pointer is refused ahead of the item check. A null sensor is a group error.
    EXPECT_EQ(pvtc_group_set(&s, 0, out), PVTC_E_NO_IMPLEMENTED);
    EXPECT_EQ(pvtc_group_set(&s, 0, nullptr), PVTC_EINVAL);
    EXPECT_EQ(pvtc_group_set(nullptr, 0, out), PVTC_E_INVALID_GROUP);
}

// Item 5 gives the instance count and mask: 0x82 holds 2 instances, 1 and 7. Item 6 gives the same
// for channels: 0x5 holds 2. Item 1 returns the common register at 40.
TEST_F(Irq, GroupCountsMasksAndMinMax) {
    pvtc_sensors_t vm = Configured(PVTC_SENSOR_VM, 0x82, 0x5);
    uint32_t out[2] = {};
    ASSERT_EQ(pvtc_group_get(&vm, 5, out, 1, 8), PVTC_OK);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 0x82u);
    ASSERT_EQ(pvtc_group_get(&vm, 6, out, 1, 8), PVTC_OK);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 0x5u);
    rig.SetReg(rig.Common(PVTC_SENSOR_VM, 40), 1234);
    ASSERT_EQ(pvtc_group_get(&vm, 1, out, 1, 4), PVTC_OK);
    EXPECT_EQ(out[0], 1234u);

    // Min/max pairs: instances then channels ascending, while the records last.
    for (uint32_t i : {1u, 7u}) {
        for (uint32_t c : {0u, 2u}) rig.SetReg(rig.Chan(PVTC_SENSOR_VM, i, c, 8), i << 16 | c);
    }
    pvtc_minmax_t mm[3];
    std::memset(mm, 0x5A, sizeof mm);
    ASSERT_EQ(pvtc_group_get(&vm, 3, reinterpret_cast<uint32_t *>(mm), 3, 24), PVTC_OK);
    const uint32_t expect[3][2] = {{1, 0}, {1, 2}, {7, 0}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(mm[k].instance, expect[k][0]);
        EXPECT_EQ(mm[k].channel, expect[k][1]);
        EXPECT_EQ(mm[k].minmax, expect[k][0] << 16 | expect[k][1]);
        EXPECT_EQ(mm[k].untouched[0], 0x5A);
        EXPECT_EQ(mm[k].untouched[1], 0x5A);
        EXPECT_EQ(ChanReg(PVTC_SENSOR_VM, expect[k][0], expect[k][1], 12), 3u);  // reset
    }
    EXPECT_EQ(ChanReg(PVTC_SENSOR_VM, 7, 2, 12), 0u);  // beyond the records: not reset

    // A TS sensor of 8 instances with two records gives instances 0 and 1 only.
    pvtc_sensors_t ts = Configured(PVTC_SENSOR_TS, 0xFF);
    ASSERT_EQ(pvtc_group_get(&ts, 3, reinterpret_cast<uint32_t *>(mm), 2, 16), PVTC_OK);
    EXPECT_EQ(mm[0].instance, 0);
    EXPECT_EQ(mm[1].instance, 1);
    EXPECT_EQ(mm[1].channel, 0);
    EXPECT_EQ(rig.Bus().reads, 2u);
}

// Mask 0x6 holds instances 1 and 2, whose fault words come out in order. Afterwards the low nibble
// of register 1 is 0 in both the device and the driver's shadow. The state is GROUP_READOUT, so
// values are refused until the next run.
TEST_F(Irq, FaultWordReadout) {
    pvtc_sensors_t ts = Configured(PVTC_SENSOR_TS, 0x6);
    ASSERT_EQ(pvtc_sensor_run(&ts, 1), PVTC_OK);
    rig.device.GroupOf(PVTC_SENSOR_TS)->inst[1].fault_word = 0x3FF;
    rig.device.GroupOf(PVTC_SENSOR_TS)->inst[2].fault_word = 0x005;
    uint32_t out[2] = {};
    ASSERT_EQ(pvtc_group_get(&ts, 2, out, 2, 8), PVTC_OK);
    EXPECT_EQ(out[0], 0x3FFu);
    EXPECT_EQ(out[1], 0x005u);
    // The instances are back in measurement mode, but a readout needs a new run.
    EXPECT_EQ(ts.state, PVTC_STATE_GROUP_READOUT);
    EXPECT_EQ(rig.device.GroupOf(PVTC_SENSOR_TS)->inst[1].reg[1] & 0xF, 0u);
    EXPECT_EQ(rig.h.group_ref[PVTC_SENSOR_TS]->shadow[2].reg1 & 0xF, 0u);
    pvtc_sensor_value_t values[2];
    EXPECT_EQ(pvtc_sensor_get_values(&ts, values, 2, 0), PVTC_E_INVALID_STATE);
    EXPECT_EQ(pvtc_sensor_run(&ts, 0), PVTC_OK);

    // A fault bit ends the readout at once; the instances stay in fault-word mode.
    rig.device.GroupOf(PVTC_SENSOR_TS)->fault_word_bits = 1u << 17;
    out[0] = out[1] = 7;
    EXPECT_EQ(pvtc_group_get(&ts, 2, out, 2, 8), PVTC_IP_FAULT);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(rig.device.GroupOf(PVTC_SENSOR_TS)->inst[1].reg[1] & 0xF, 4u);
}

// Reopening with a DTS group only. Mask 0x30 holds instances 4 and 5. Only the low five bits of
// each code come out, so 0xC013 gives 0x13. The trace fixes the exact order of interface writes,
// so reordering any step breaks this test.
TEST_F(Irq, DtsCodeReadout) {
    ASSERT_EQ(rig.Open({{PVTC_SENSOR_DTS, 8, kSigDts}}), PVTC_OK);
    pvtc_sensors_t s = Configured(PVTC_SENSOR_DTS, 0x30);
    rig.device.GroupOf(PVTC_SENSOR_DTS)->inst[4].dts_code = 0xC013;
    rig.device.GroupOf(PVTC_SENSOR_DTS)->inst[5].dts_code = 0x0007;
    rig.Bus().logging = true;
    uint32_t out[2] = {};
    ASSERT_EQ(pvtc_group_get(&s, 0, out, 2, 8), PVTC_OK);
    EXPECT_EQ(out[0], 0x13u);  // bits 0-4
    EXPECT_EQ(out[1], 0x07u);
    EXPECT_EQ(s.state, PVTC_STATE_GROUP_READOUT);
    EXPECT_EQ(SdifTrace(rig, PVTC_SENSOR_DTS),
              "Xcf W0=402 "                     // idle
              "Xef W1=6 Xdf W1=6 Xcf "          // DTS-code mode per instance
              "W2=101 Xcf W0=506 "              // code control, one-shot
              "W2=0 "                           // code control off
              "Xef W1=0 Xdf W1=0 Xcf W0=402");  // measurement mode, idle
}

}  // namespace
