// The simulated sensor groups: SDIF commands and sensor registers, instance registers and
// events, conversions every eleventh tick, alarms, faults, channels, the sample counter, and the
// physical values a caller reads through the driver.
#include <gtest/gtest.h>

#include "pvtc_sim.h"
#include "rig.h"

using namespace pvtctest;

namespace {

const std::vector<GroupSpec> kTsPdVm = {
    {PVTC_SENSOR_TS, 8, kSigTs}, {PVTC_SENSOR_PD, 24, kSigPd}, {PVTC_SENSOR_VM, 8, kSigVm}};
const std::vector<GroupSpec> kTs = {{PVTC_SENSOR_TS, 8, kSigTs}};
const std::vector<GroupSpec> kDts = {{PVTC_SENSOR_DTS, 8, kSigDts}};

constexpr uint32_t kClockOn = 0x1010000;

uint32_t Write(uint32_t reg, uint32_t data) { return 0x88000000u | reg << 24 | data; }
uint32_t ReadRequest(uint32_t reg) { return 0x80000000u | reg << 24; }

// Register-level access to one group of a simulated controller.
struct Group {
    SimRig &rig;
    uint32_t type;

    int Set(uint32_t reg, uint32_t v) {
        return pvtc_write(&rig.h, static_cast<uint32_t>(rig.Common(type, reg)), v);
    }
    int Command(uint32_t word) { return Set(12, word); }
    uint32_t Status() { return rig.Reg(rig.Common(type, 8)); }
    uint32_t ReadBack(uint32_t i) {
        return rig.Reg(rig.Inst(type, i, type >= PVTC_SENSOR_VM ? 48 : 16));
    }
    uint32_t DataReady(uint32_t i) {
        return rig.Reg(rig.Inst(type, i, type >= PVTC_SENSOR_VM ? 52 : 20));
    }
    uint32_t Counter() { return rig.Reg(rig.Common(type, 40)); }
    // A sensor register of instance i as a read request brings it to the read-back register.
    uint32_t SensorReg(uint32_t i, uint32_t reg) {
        EXPECT_EQ(rig.Tick(2), PVTC_OK);  // let an earlier command finish
        EXPECT_EQ(Command(ReadRequest(reg)), PVTC_OK);
        return ReadBack(i);
    }
};

TEST(SimGroups, SdifCommandsOneAtATimeWithTheClockOn) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTs), PVTC_OK);
    Group g{rig, PVTC_SENSOR_TS};
    EXPECT_EQ(g.Command(Write(5, 1)), PVTC_EINVAL);  // clock off
    EXPECT_EQ(g.Status(), 0u);
    ASSERT_EQ(g.Set(0, kClockOn), PVTC_OK);
    EXPECT_EQ(g.Command(Write(5, 1) & ~0x80000000u), PVTC_EINVAL);  // no start bit
    EXPECT_EQ(g.Command(Write(5, 1)), PVTC_OK);
    EXPECT_EQ(g.Status(), 1u);
    EXPECT_EQ(g.Command(Write(5, 2)), PVTC_EINVAL);  // same tick: still in progress
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(g.Command(Write(5, 2)), PVTC_EINVAL);
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(g.Status(), 0u);  // clear after two ticks
    EXPECT_EQ(g.Command(Write(5, 3)), PVTC_OK);
    EXPECT_EQ(g.SensorReg(0, 5), 3u);
    // Halt aborts the traffic at once.
    EXPECT_EQ(g.Status(), 1u);
    ASSERT_EQ(g.Set(16, 1), PVTC_OK);
    EXPECT_EQ(g.Status(), 0u);
}

struct ControlCase {
    uint32_t command;
    uint32_t reads;
};

TEST(SimGroups, ControlRegisterReadsBack) {
    const ControlCase cases[] = {
        {0x10A, 0x10A},  // continuous run
        {0x106, 0x102},  // one-shot run: bit 2 reads as 0
        {0x50A, 0x50A},  // multi-channel bit is kept
        {0x003, 0x003},  // power down
        {0x202, 0x000},  // stop: the next tick clears the control word
    };
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(c.command);
        SimRig rig;
        ASSERT_EQ(rig.Open(kTs), PVTC_OK);
        Group g{rig, PVTC_SENSOR_TS};
        ASSERT_EQ(g.Set(0, kClockOn), PVTC_OK);
        ASSERT_EQ(g.Command(Write(0, c.command)), PVTC_OK);
        EXPECT_EQ(g.SensorReg(3, 0), c.reads);
    }
}

TEST(SimGroups, SensorRegistersBehindSdif) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kDts), PVTC_OK);
    Group g{rig, PVTC_SENSOR_DTS};
    ASSERT_EQ(g.Set(0, kClockOn), PVTC_OK);
    // Written configuration takes effect at the next tick.
    ASSERT_EQ(g.Command(Write(1, 0xA51234)), PVTC_OK);
    EXPECT_EQ(g.SensorReg(0, 1), 0xA51234u);
    ASSERT_EQ(rig.Tick(2), PVTC_OK);
    ASSERT_EQ(g.Command(Write(4, 0xFFFFFF)), PVTC_OK);
    EXPECT_EQ(g.SensorReg(0, 4), 0x3FFFFFu);
    // A register-6 read replaces byte 0 of the read-back register only.
    EXPECT_EQ(g.SensorReg(0, 1), 0xA51234u);
    ASSERT_EQ(rig.Tick(2), PVTC_OK);
    ASSERT_EQ(g.Command(Write(6, 0x1AB)), PVTC_OK);
    EXPECT_EQ(g.SensorReg(0, 6), 0xA512ABu);
    // Register 3 does not exist; the command is taken, the read-back stays.
    EXPECT_EQ(g.SensorReg(0, 3), 0xA512ABu);
    // A DTS register-2 write lands only while a start is in effect.
    ASSERT_EQ(rig.Tick(2), PVTC_OK);
    ASSERT_EQ(g.Command(Write(2, 0x55)), PVTC_OK);
    EXPECT_EQ(g.SensorReg(0, 2) & 0xFFu, 0x00u);
    EXPECT_EQ(_pvtc_sim_sensor_dts_write(rig.h.sim_context, 0, 0, 0, 0x500), PVTC_OK);
    EXPECT_EQ(_pvtc_sim_sensor_dts_write(rig.h.sim_context, 0, 0, 2, 0x55), PVTC_OK);
    EXPECT_EQ(g.SensorReg(0, 2) & 0xFFu, 0x55u);
    EXPECT_EQ(_pvtc_sim_sensor_dts_write(rig.h.sim_context, 0, 0, 3, 0), PVTC_E_NO_IMPLEMENTED);
    EXPECT_EQ(_pvtc_sim_sensor_dts_read(rig.h.sim_context, 0, 0, 3), PVTC_E_NO_IMPLEMENTED);
    EXPECT_EQ(_pvtc_sim_sensor_ts_write(rig.h.sim_context, 0, 0, 5, 0), PVTC_EINVAL);  // not TS
}

TEST(SimGroups, ReadRequestWaitsOutAStart) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTs), PVTC_OK);
    Group g{rig, PVTC_SENSOR_TS};
    ASSERT_EQ(g.Set(0, kClockOn), PVTC_OK);
    ASSERT_EQ(g.Command(Write(5, 0x77)), PVTC_OK);
    EXPECT_EQ(g.SensorReg(0, 5), 0x77u);
    ASSERT_EQ(rig.Tick(2), PVTC_OK);
    rig.SetReg(rig.Common(PVTC_SENSOR_TS, 8), 2);  // a start command still in progress
    ASSERT_EQ(g.Command(ReadRequest(1)), PVTC_OK);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g.ReadBack(i), 0x77u) << i;
    ASSERT_EQ(rig.Tick(2), PVTC_OK);
    ASSERT_EQ(g.Command(ReadRequest(1)), PVTC_OK);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g.ReadBack(i), 0u) << i;
}

TEST(SimGroups, ExclusionAndInstanceDisable) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTs), PVTC_OK);
    Group g{rig, PVTC_SENSOR_TS};
    ASSERT_EQ(g.Set(0, kClockOn), PVTC_OK);
    ASSERT_EQ(g.Set(20, 0x0C), PVTC_OK);  // instances 2 and 3 excluded
    ASSERT_EQ(g.Set(4, 0x30), PVTC_OK);   // instances 4 and 5 disabled
    ASSERT_EQ(g.Command(Write(5, 0x99)), PVTC_OK);
    ASSERT_EQ(rig.Tick(2), PVTC_OK);
    ASSERT_EQ(g.Set(20, 0), PVTC_OK);
    ASSERT_EQ(g.Command(ReadRequest(5)), PVTC_OK);
    for (uint32_t i = 0; i < 8; ++i) {
        const bool reached = i != 2 && i != 3 && i != 4 && i != 5;
        EXPECT_EQ(g.ReadBack(i), reached ? 0x99u : 0u) << i;
    }
    // A disabled instance does not convert either.
    ASSERT_EQ(rig.Tick(2), PVTC_OK);
    ASSERT_EQ(g.Command(Write(0, 0x10A)), PVTC_OK);
    ASSERT_EQ(rig.Tick(11), PVTC_OK);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g.DataReady(i), (i == 4 || i == 5) ? 0u : 1u) << i;
}

TEST(SimGroups, InstanceEventsAndClears) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    Group g{rig, PVTC_SENSOR_TS};
    ASSERT_EQ(g.Set(0, kClockOn), PVTC_OK);
    const auto inst = [&](uint32_t reg) {
        return static_cast<uint32_t>(rig.Inst(PVTC_SENSOR_TS, 2, reg));
    };
    ASSERT_EQ(pvtc_write(&rig.h, inst(0), 0x1B), PVTC_OK);   // every source enabled
    ASSERT_EQ(pvtc_write(&rig.h, inst(12), 0x12), PVTC_OK);  // force data ready and alarm B
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(rig.Reg(inst(4)), 0x12u);
    EXPECT_EQ(rig.Reg(116), 0x4u);
    EXPECT_EQ(rig.Reg(100), 0x4u);
    // The clear register takes effect at the next tick.
    ASSERT_EQ(pvtc_write(&rig.h, inst(8), 0x10), PVTC_OK);
    EXPECT_EQ(rig.Reg(inst(4)), 0x12u);
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(rig.Reg(inst(4)), 0x02u);
    // A masked instance keeps its raw bit and leaves the masked status.
    ASSERT_EQ(pvtc_write(&rig.h, 84, 0x4), PVTC_OK);
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(rig.Reg(116), 0x4u);
    EXPECT_EQ(rig.Reg(100), 0x0u);
    ASSERT_EQ(pvtc_write(&rig.h, inst(8), 0x1B), PVTC_OK);
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(rig.Reg(inst(4)), 0u);
    EXPECT_EQ(rig.Reg(116), 0u);

    // Multi-channel instances: alarm channels are forced, enabled and cleared per channel.
    Group vm{rig, PVTC_SENSOR_VM};
    ASSERT_EQ(vm.Set(0, kClockOn), PVTC_OK);
    const auto vinst = [&](uint32_t reg) {
        return static_cast<uint32_t>(rig.Inst(PVTC_SENSOR_VM, 1, reg));
    };
    ASSERT_EQ(pvtc_write(&rig.h, vinst(16), 0x00F0), PVTC_OK);  // alarm A enable
    ASSERT_EQ(pvtc_write(&rig.h, vinst(28), 0x0110), PVTC_OK);  // alarm A force
    ASSERT_EQ(pvtc_write(&rig.h, vinst(44), 0x0001), PVTC_OK);  // alarm B force, not enabled
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(rig.Reg(vinst(20)), 0x0010u);
    EXPECT_EQ(rig.Reg(vinst(36)), 0u);
    EXPECT_EQ(rig.Reg(120), 0x2u);
    ASSERT_EQ(pvtc_write(&rig.h, vinst(24), 0xFFFF), PVTC_OK);
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(rig.Reg(vinst(20)), 0u);
    EXPECT_EQ(rig.Reg(120), 0u);
}

struct RunCase {
    uint8_t continuous;
    uint32_t ticks;
    uint32_t conversions;
};

TEST(SimGroups, ConversionOnEveryEleventhTick) {
    const RunCase cases[] = {
        {0, 10, 0}, {0, 11, 1}, {0, 300, 1}, {1, 10, 0}, {1, 11, 1}, {1, 55, 5}, {1, 65, 5},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.continuous} << " " << c.ticks);
        SimRig rig;
        ASSERT_EQ(rig.Open(kTs), PVTC_OK);
        Sensor t = OpenConfigured(rig, PVTC_SENSOR_TS, 0xFF);
        ASSERT_EQ(t.configure, PVTC_OK);
        ASSERT_EQ(pvtc_set_sensor_test_value(&t.s, 0, 0, 0, 25.0f), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_run(&t.s, c.continuous), PVTC_OK);
        ASSERT_EQ(rig.Tick(c.ticks), PVTC_OK);
        Group g{rig, PVTC_SENSOR_TS};
        EXPECT_EQ(g.Counter(), c.conversions);
        EXPECT_EQ(g.DataReady(0), c.conversions > 0 ? 1u : 0u);
    }
}

TEST(SimGroups, AlarmHysteresis) {
    struct Step {
        uint32_t value;
        int fires;
    };
    struct AlarmCase {
        const char *name;
        uint32_t first, second;
        std::vector<Step> steps;
    };
    const AlarmCase cases[] = {
        {"high",
         2100,
         2000,
         {{2050, 0},
          {2100, 0},
          {2000, 0},
          {2099, 0},
          {2100, 1},
          {2150, 0},
          {2100, 0},
          {1990, 0},
          {2200, 1}}},
        {"low",
         1000,
         1200,
         {{1100, 0}, {1000, 0}, {1200, 0}, {1001, 0}, {1000, 1}, {900, 0}, {1300, 0}, {999, 1}}},
        {"equal thresholds", 5, 5, {{0, 0}, {5, 0}, {10, 0}, {5, 0}}},
    };
    for (const AlarmCase &c : cases) {
        SCOPED_TRACE(c.name);
        pvtc_alarm_t alarm = {0, c.first, c.second};
        for (const Step &s : c.steps)
            EXPECT_EQ(_pvtc_sim_alarm_check(&alarm, s.value), s.fires) << s.value;
    }
}

TEST(SimGroups, AlarmsThroughTheDriver) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    Sensor t = OpenConfigured(rig, PVTC_SENSOR_TS, 0x1);
    ASSERT_EQ(t.configure, PVTC_OK);
    // Alarm A: high at 2100 with hysteresis down to 2000; alarm B: low at 1900, back at 1950.
    const pvtc_irq_threshold_t thresholds[2] = {{2100, 0, 2000, 0}, {1900, 0, 1950, 0}};
    const pvtc_irq_cfg_t cfg = {0xC, 0, 0, 1, thresholds, 2};
    ASSERT_EQ(pvtc_sensor_irq_set(&t.s, &cfg, 1, 1), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_run(&t.s, 1), PVTC_OK);
    struct Step {
        uint32_t raw;
        uint8_t flags;
    };
    const Step steps[] = {{2050, 0}, {2150, 0},   {1990, 0}, {2100, 0x4}, {2150, 0},
                          {1950, 0}, {1900, 0x8}, {1990, 0}, {2120, 0x4}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.raw);
        ASSERT_EQ(_pvtc_sim_sensor_ts_set_manual_value(rig.h.sim_context, 0, 0, 0, s.raw, 0),
                  PVTC_OK);
        ASSERT_EQ(rig.Tick(11), PVTC_OK);
        pvtc_irq_status_t status{};
        ASSERT_EQ(pvtc_sensor_irq_get(&t.s, &status, 1, 0), PVTC_OK);
        EXPECT_EQ(status.flags, s.flags);
    }
}

// A multi-channel instance's alarms are per channel: only the channels the configuration names
// raise their alarm, each with its own hysteresis.
TEST(SimGroups, ChannelAlarmsThroughTheDriver) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    Sensor v = OpenConfigured(rig, PVTC_SENSOR_VM, 0x1, 0x0005);
    ASSERT_EQ(v.configure, PVTC_OK);
    // Alarm A on channel 2 only: high at 3000, back at 2800.
    const pvtc_irq_threshold_t threshold = {3000, 0, 2800, 0};
    const pvtc_irq_cfg_t cfg = {0x4, 0x4, 0, 1, &threshold, 1};
    ASSERT_EQ(pvtc_sensor_irq_set(&v.s, &cfg, 1, 1), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_run(&v.s, 1), PVTC_OK);
    struct Step {
        uint32_t raw0, raw2;  // channels 0 and 2
        uint32_t alarm_a;
    };
    const Step steps[] = {{2700, 2700, 0}, {3100, 3000, 0x4}, {3100, 3100, 0},
                          {2700, 2800, 0}, {3000, 2900, 0},   {2700, 3050, 0x4}};
    for (const Step &s : steps) {
        SCOPED_TRACE(::testing::Message() << s.raw0 << " " << s.raw2);
        ASSERT_EQ(_pvtc_sim_sensor_vm_set_manual_value(rig.h.sim_context, 2, 0, 0, s.raw0, 0),
                  PVTC_OK);
        ASSERT_EQ(_pvtc_sim_sensor_vm_set_manual_value(rig.h.sim_context, 2, 0, 2, s.raw2, 0),
                  PVTC_OK);
        ASSERT_EQ(rig.Tick(22), PVTC_OK);  // channels 0 and 2 once each
        pvtc_irq_status_t status{};
        ASSERT_EQ(pvtc_sensor_irq_get(&v.s, &status, 1, 0), PVTC_OK);
        EXPECT_EQ(status.alarm_a_channels, s.alarm_a);
        EXPECT_EQ(status.alarm_b_channels, 0u);
    }
}

TEST(SimGroups, FaultWordTogglesTheFaultBit) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    Sensor t = OpenConfigured(rig, PVTC_SENSOR_TS, 0x3);
    ASSERT_EQ(t.configure, PVTC_OK);
    ASSERT_EQ(pvtc_set_sensor_test_value(&t.s, 0, 0, 1, 25.0f), PVTC_OK);
    ASSERT_EQ(pvtc_set_sensor_test_value(&t.s, 1, 0, 0, 25.0f), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_run(&t.s, 1), PVTC_OK);
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        pvtc_sensor_value_t out[2] = {};
        ASSERT_EQ(pvtc_sensor_get_values(&t.s, out, 2, 2), PVTC_OK);
        EXPECT_EQ(out[0].flags & (PVTC_VALUE_FAULT | PVTC_VALUE_VALID),
                  k % 2 == 0 ? PVTC_VALUE_FAULT : PVTC_VALUE_VALID);
        EXPECT_EQ(out[1].flags & (PVTC_VALUE_FAULT | PVTC_VALUE_VALID), PVTC_VALUE_VALID);
    }
    // The fault word is masked by the type's bits and read back in fault-word mode.
    ASSERT_EQ(pvtc_set_sensor_test_value(&t.s, 1, 0, 0xFC00 | 0x155, 25.0f), PVTC_OK);
    uint32_t words[2] = {};
    ASSERT_EQ(pvtc_group_get(&t.s, 2, words, 2, 8), PVTC_OK);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0x155u);
}

// The channel each conversion of VM instance 0 takes, read from its read-back register.
std::vector<uint32_t> Channels(SimRig &rig, int conversions) {
    std::vector<uint32_t> out;
    for (int k = 0; k < conversions; ++k) {
        EXPECT_EQ(rig.Tick(11), PVTC_OK);
        out.push_back(rig.Reg(rig.Inst(PVTC_SENSOR_VM, 0, 48)) >> 20 & 0xFu);
    }
    return out;
}

TEST(SimGroups, MultiChannelRotation) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    Sensor v = OpenConfigured(rig, PVTC_SENSOR_VM, 0x1, 0x0005);
    ASSERT_EQ(v.configure, PVTC_OK);
    ASSERT_EQ(pvtc_sensor_run(&v.s, 1), PVTC_OK);
    EXPECT_EQ(Channels(rig, 4), (std::vector<uint32_t>{0, 2, 0, 2}));
    // Channel 3 once, then the rotation goes on.
    Group g{rig, PVTC_SENSOR_VM};
    ASSERT_EQ(g.Command(Write(4, 1u << 21 | 3u << 16 | 0x0005)), PVTC_OK);
    EXPECT_EQ(Channels(rig, 4), (std::vector<uint32_t>{3, 0, 2, 0}));
    // A restart begins the rotation at channel 0 again (without it, channel 2 would be next).
    ASSERT_EQ(g.Command(Write(4, 1u << 20 | 0x0005)), PVTC_OK);
    EXPECT_EQ(Channels(rig, 2), (std::vector<uint32_t>{0, 2}));
    // Until the next tick applies the written configuration again, the applied IP configuration
    // names the channel just converted.
    ASSERT_EQ(g.Command(ReadRequest(1)), PVTC_OK);
    EXPECT_EQ(g.ReadBack(0) >> 8 & 0x1Fu, 2u);
}

// A manual value switches the instance's feeder to table mode for good. A feeder that never ran
// takes no defaults then: the channels not set convert 0. One that ran keeps its table.
TEST(SimGroups, ManualValueSwitchesTheFeederToItsTable) {
    for (const bool ran_before : {false, true}) {
        SCOPED_TRACE(ran_before);
        SimRig rig;
        ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
        Sensor v = OpenConfigured(rig, PVTC_SENSOR_VM, 0x1, 0x0005);
        ASSERT_EQ(v.configure, PVTC_OK);
        ASSERT_EQ(pvtc_sensor_run(&v.s, 1), PVTC_OK);
        if (ran_before) {
            ASSERT_EQ(Channels(rig, 2), (std::vector<uint32_t>{0, 2}));
        }
        ASSERT_EQ(_pvtc_sim_sensor_vm_set_manual_value(rig.h.sim_context, 2, 0, 2, 3000, 0),
                  PVTC_OK);
        ASSERT_EQ(Channels(rig, 2), (std::vector<uint32_t>{0, 2}));
        EXPECT_EQ(rig.Reg(rig.Inst(PVTC_SENSOR_VM, 0, 64)), ran_before ? 2731u : 0u);
        EXPECT_EQ(rig.Reg(rig.Inst(PVTC_SENSOR_VM, 0, 64 + 4 * 2)), 3000u);
    }
}

TEST(SimGroups, FrozenSamplesStillCount) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTs), PVTC_OK);
    Sensor t = OpenConfigured(rig, PVTC_SENSOR_TS, 0x1);
    ASSERT_EQ(t.configure, PVTC_OK);
    ASSERT_EQ(_pvtc_sim_sensor_ts_set_manual_value(rig.h.sim_context, 0, 0, 0, 2000, 0), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_run(&t.s, 1), PVTC_OK);
    ASSERT_EQ(rig.Tick(11), PVTC_OK);
    const int32_t sample = rig.Inst(PVTC_SENSOR_TS, 0, 24);
    EXPECT_EQ(rig.Reg(sample), 2000u);
    ASSERT_EQ(pvtc_sensor_sample_counter_ctrl(&t.s, 0, 0, 1), PVTC_OK);
    ASSERT_EQ(_pvtc_sim_sensor_ts_set_manual_value(rig.h.sim_context, 0, 0, 0, 2100, 0), PVTC_OK);
    ASSERT_EQ(rig.Tick(33), PVTC_OK);
    Group g{rig, PVTC_SENSOR_TS};
    EXPECT_EQ(rig.Reg(sample), 2000u);
    EXPECT_EQ(g.Counter(), 4u);
    ASSERT_EQ(pvtc_sensor_sample_counter_ctrl(&t.s, 0, 0, 0), PVTC_OK);
    ASSERT_EQ(rig.Tick(11), PVTC_OK);
    EXPECT_EQ(rig.Reg(sample), 2100u);
    EXPECT_EQ(g.Counter(), 5u);
}

TEST(SimGroups, SampleCounterStopsWrapsOrSaturates) {
    struct CounterCase {
        uint32_t stop, saturate, start, after;
    };
    const CounterCase cases[] = {
        {0, 0, 0xFFFF, 0}, {0, 1, 0xFFFF, 0xFFFF}, {1, 0, 7, 7}, {0, 0, 7, 8}};
    for (const CounterCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stop << c.saturate << " " << c.start);
        SimRig rig;
        ASSERT_EQ(rig.Open(kTs), PVTC_OK);
        Sensor t = OpenConfigured(rig, PVTC_SENSOR_TS, 0x1);
        ASSERT_EQ(t.configure, PVTC_OK);
        ASSERT_EQ(pvtc_sensor_sample_counter_ctrl(&t.s, c.stop, c.saturate, 0), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_run(&t.s, 0), PVTC_OK);
        rig.SetReg(rig.Common(PVTC_SENSOR_TS, 40), c.start);
        ASSERT_EQ(rig.Tick(11), PVTC_OK);
        Group g{rig, PVTC_SENSOR_TS};
        EXPECT_EQ(g.Counter(), c.after);
        ASSERT_EQ(pvtc_sensor_sample_counter_clear(&t.s), PVTC_OK);
        EXPECT_EQ(g.Counter(), 0u);
    }
}

TEST(SimGroups, MultiChannelInstancesNeedTheirBitToConvert) {
    for (uint32_t command : {0x106u, 0x506u}) {
        SCOPED_TRACE(command);
        SimRig rig;
        ASSERT_EQ(rig.Open(kDts), PVTC_OK);
        Sensor d = OpenConfigured(rig, PVTC_SENSOR_DTS, 0x1, 0x1);
        ASSERT_EQ(d.configure, PVTC_OK);
        Group g{rig, PVTC_SENSOR_DTS};
        // Reading the sample clears the data-ready bit the signature readout left, as a run does.
        uint32_t sample = 0;
        ASSERT_EQ(
            pvtc_read(&rig.h, static_cast<uint32_t>(rig.Inst(PVTC_SENSOR_DTS, 0, 64)), &sample),
            PVTC_OK);
        ASSERT_EQ(g.DataReady(0), 0u);
        ASSERT_EQ(g.Command(Write(0, command)), PVTC_OK);
        ASSERT_EQ(rig.Tick(50), PVTC_OK);
        EXPECT_EQ(g.Counter(), command == 0x506u ? 1u : 0u);
        EXPECT_EQ(g.DataReady(0), command == 0x506u ? 1u : 0u);
    }
}

TEST(SimGroups, MinimumAndMaximum) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    Sensor t = OpenConfigured(rig, PVTC_SENSOR_TS, 0x1);
    ASSERT_EQ(t.configure, PVTC_OK);
    ASSERT_EQ(pvtc_sensor_run(&t.s, 1), PVTC_OK);
    for (uint32_t raw : {2000u, 2100u, 1950u}) {
        ASSERT_EQ(_pvtc_sim_sensor_ts_set_manual_value(rig.h.sim_context, 0, 0, 0, raw, 0),
                  PVTC_OK);
        ASSERT_EQ(rig.Tick(11), PVTC_OK);
    }
    pvtc_minmax_t mm{};
    ASSERT_EQ(pvtc_group_get(&t.s, 3, reinterpret_cast<uint32_t *>(&mm), 1, 8), PVTC_OK);
    EXPECT_EQ(mm.minmax, 2100u << 16 | 1950u);
    // The readout reset the pair; the next conversion starts it again.
    EXPECT_EQ(rig.Reg(rig.Chan(PVTC_SENSOR_TS, 0, 0, 8)), 0xFFFFu);
    ASSERT_EQ(pvtc_sensor_run(&t.s, 1), PVTC_OK);
    ASSERT_EQ(rig.Tick(11), PVTC_OK);
    EXPECT_EQ(rig.Reg(rig.Chan(PVTC_SENSOR_TS, 0, 0, 8)), 1950u << 16 | 1950u);
}

struct FigureCase {
    const char *name;
    std::vector<GroupSpec> groups;
    uint32_t type;
    uint32_t channels;
    float test_value;  // NaN: the feeder's default
    uint32_t raw;
    float value;
};

// What a caller reads through the driver: raw codes from the feeders (or a test value) and their
// physical values by the factor rows of the simulated signatures.
TEST(SimGroups, PhysicalValuesThroughTheDriver) {
    const float kDefault = __builtin_nanf("");
    const FigureCase cases[] = {
        {"TS test value 24.94", kTs, PVTC_SENSOR_TS, 0, 24.94f, 2051, 24.940735f},
        {"PD feeder default", kTsPdVm, PVTC_SENSOR_PD, 1, kDefault, 2820, 1.8193548e9f},
        {"VM feeder default", kTsPdVm, PVTC_SENSOR_VM, 0xFFFF, kDefault, 2731, -0.0000173f},
        {"DTS feeder default", kDts, PVTC_SENSOR_DTS, 0xFFFF, kDefault, 2008, 20.381256f},
    };
    for (const FigureCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        ASSERT_EQ(rig.Open(c.groups), PVTC_OK);
        Sensor s = OpenConfigured(rig, c.type, 0x1, c.channels);
        ASSERT_EQ(s.configure, PVTC_OK);
        if (c.test_value == c.test_value) {
            ASSERT_EQ(pvtc_set_sensor_test_value(&s.s, 0, 0, 0, c.test_value), PVTC_OK);
        }
        ASSERT_EQ(pvtc_sensor_run(&s.s, c.channels > 1 ? 1 : 0), PVTC_OK);
        std::vector<pvtc_sensor_value_t> out(s.s.channel_count);
        ASSERT_EQ(pvtc_sensor_get_values(&s.s, out.data(), static_cast<uint32_t>(out.size()), 2),
                  PVTC_OK);
        for (const pvtc_sensor_value_t &r : out) {
            EXPECT_EQ(r.flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY);
            EXPECT_EQ(r.value, c.raw);
            float value = 0;
            ASSERT_EQ(pvtc_convert_raw_to_float(&s.s, 0x1, r.value, &value), PVTC_OK);
            if (c.type == PVTC_SENSOR_VM) {
                EXPECT_NEAR(value, c.value, 1e-7f);
            } else {
                EXPECT_FLOAT_EQ(value, c.value);
            }
        }
    }
}

TEST(SimGroups, ManualValuesStayWithinTheFamilyLimits) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTsPdVm), PVTC_OK);
    pvtc_sim_context_t *ctx = rig.h.sim_context;
    EXPECT_EQ(_pvtc_sim_sensor_ts_set_manual_value(ctx, 0, 7, 0, 1, 0), PVTC_OK);
    EXPECT_EQ(_pvtc_sim_sensor_ts_set_manual_value(ctx, 0, 8, 0, 1, 0), PVTC_EINVAL);
    EXPECT_EQ(_pvtc_sim_sensor_pd_set_manual_value(ctx, 1, 23, 0, 1, 0), PVTC_OK);
    EXPECT_EQ(_pvtc_sim_sensor_pd_set_manual_value(ctx, 1, 24, 0, 1, 0), PVTC_EINVAL);
    EXPECT_EQ(_pvtc_sim_sensor_vm_set_manual_value(ctx, 2, 7, 15, 1, 0), PVTC_OK);
    EXPECT_EQ(_pvtc_sim_sensor_vm_set_manual_value(ctx, 2, 7, 16, 1, 0), PVTC_EINVAL);
    EXPECT_EQ(_pvtc_sim_sensor_vm_set_manual_value(ctx, 0, 0, 0, 1, 0), PVTC_EINVAL);  // a TS slot
    EXPECT_EQ(_pvtc_sim_sensor_dts_set_manual_value(ctx, 0, 0, 0, 1, 0), PVTC_EINVAL);
    EXPECT_EQ(_pvtc_sim_sensor_ts_set_manual_value(nullptr, 0, 0, 0, 1, 0), PVTC_EINVAL);
    // Through the driver: an instance beyond the group is refused by the simulator.
    Sensor v = OpenConfigured(rig, PVTC_SENSOR_VM, 0xFF);
    ASSERT_EQ(v.configure, PVTC_OK);
    EXPECT_EQ(pvtc_set_sensor_test_value(&v.s, 0, 16, 0, 0.5f), PVTC_EINVAL);
}

}  // namespace
