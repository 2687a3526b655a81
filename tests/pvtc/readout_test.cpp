// Sensor run, the three readout modes, the record index rule and flags, the control operations
// and close.
#include <gtest/gtest.h>

#include <functional>

#include "rig.h"

using namespace pvtctest;

namespace {

constexpr uint32_t kUntouched = 0xDEADBEEF;

class Readout : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rig.Open({{PVTC_SENSOR_TS, 8, kSigTs},
                            {PVTC_SENSOR_PD, 24, kSigPd},
                            {PVTC_SENSOR_VM, 8, kSigVm}}),
                  PVTC_OK);
    }
    pvtc_sensors_t Running(uint32_t type, uint32_t mask, uint8_t continuous,
                           uint32_t channels = 0xFFFFFFFFu) {
        Sensor sensor = OpenConfigured(rig, type, mask, channels);
        EXPECT_EQ(sensor.configure, PVTC_OK);
        EXPECT_EQ(pvtc_sensor_run(&sensor.s, continuous), PVTC_OK);
        rig.Bus().ResetCounts();
        return sensor.s;
    }
    // Records marked so that a record the readout did not touch is recognisable.
    static std::vector<pvtc_sensor_value_t> Records(size_t n) {
        return std::vector<pvtc_sensor_value_t>(n, pvtc_sensor_value_t{kUntouched, 0xEE, 0xEE, 0});
    }
    FakeDevice::Group &Dev(uint32_t type) { return *rig.device.GroupOf(type); }

    MemoryRig rig;
};

struct RunCase {
    uint32_t type;
    uint8_t continuous;
    const char *command;
};

TEST_F(Readout, RunSendsTheRunCommandWithoutWaiting) {
    const RunCase cases[] = {
        {PVTC_SENSOR_TS, 0, "W0=106"},
        {PVTC_SENSOR_TS, 1, "W0=10a"},
        {PVTC_SENSOR_VM, 0, "W0=506"},
        {PVTC_SENSOR_VM, 7, "W0=50a"},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << int{c.continuous});
        SetUp();
        Sensor sensor = OpenConfigured(rig, c.type, 0x5);
        ASSERT_EQ(sensor.configure, PVTC_OK);
        // Data left ready by an earlier conversion is cleared by reading the samples.
        const uint32_t dr = c.type == PVTC_SENSOR_VM ? 52 : 20;
        for (uint32_t i : {0u, 2u, 3u}) rig.SetReg(rig.Inst(c.type, i, dr), 1);
        rig.Bus().ResetCounts();
        rig.Bus().logging = true;
        ASSERT_EQ(pvtc_sensor_run(&sensor.s, c.continuous), PVTC_OK);
        EXPECT_EQ(sensor.s.state, PVTC_STATE_RUNNING);
        EXPECT_EQ(SdifTrace(rig, c.type), std::string("Xfa ") + c.command);
        EXPECT_EQ(rig.Reg(rig.Inst(c.type, 0, dr)), 0u);
        EXPECT_EQ(rig.Reg(rig.Inst(c.type, 2, dr)), 0u);
        EXPECT_EQ(rig.Reg(rig.Inst(c.type, 3, dr)), 1u);  // not the sensor's
        EXPECT_EQ(rig.Bus().waits, 0u);
    }
}

TEST_F(Readout, RunChecks) {
    pvtc_sensors_t opened{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 1, &opened), PVTC_OK);
    EXPECT_EQ(pvtc_sensor_run(&opened, 0), PVTC_E_INVALID_STATE);
    EXPECT_EQ(rig.Bus().Accesses(), 0u);

    // A VM sensor configured without channels has nothing to run.
    Sensor none = OpenConfigured(rig, PVTC_SENSOR_VM, 1, 0);
    ASSERT_EQ(none.configure, PVTC_OK);
    EXPECT_EQ(pvtc_sensor_run(&none.s, 1), PVTC_E_INVALID_CHANNEL);
    EXPECT_EQ(none.s.state, PVTC_STATE_CONFIGURED);
    EXPECT_EQ(pvtc_sensor_run(nullptr, 1), PVTC_E_INVALID_GROUP);
}

TEST_F(Readout, GetValuesChecks) {
    pvtc_sensors_t s = Running(PVTC_SENSOR_TS, 0xFF, 1);
    auto out = Records(8);
    EXPECT_EQ(pvtc_sensor_get_values(&s, nullptr, 8, 2), PVTC_EINVAL);
    EXPECT_EQ(pvtc_sensor_get_values(&s, out.data(), 7, 2), PVTC_EINVAL);
    EXPECT_EQ(rig.Bus().Accesses(), 0u);
    EXPECT_EQ(out[0].value, kUntouched);
    for (uint32_t state : {PVTC_STATE_CONFIGURED, PVTC_STATE_GROUP_READOUT}) {
        pvtc_sensors_t other = s;
        other.state = state;
        EXPECT_EQ(pvtc_sensor_get_values(&other, out.data(), 8, 2), PVTC_E_INVALID_STATE);
    }
    pvtc_sensors_t zeroed{};
    EXPECT_EQ(pvtc_sensor_get_values(&zeroed, out.data(), 8, 2), PVTC_E_INVALID_GROUP);
    EXPECT_EQ(pvtc_sensor_get_values(&s, out.data(), 8, 2), PVTC_OK);
}

struct IndexPoint {
    uint32_t instance, channel, index;
};
struct IndexCase {
    uint32_t type;
    uint32_t mask;
    uint32_t channels;
    std::vector<IndexPoint> points;
};

TEST_F(Readout, RecordIndexRule) {
    // channels x (instances of the sensor below i) + (channels of the sensor below c)
    const IndexCase cases[] = {
        {PVTC_SENSOR_VM, 0xFF, 0xFFFF, {{0, 0, 0}, {3, 5, 53}, {7, 15, 127}}},
        {PVTC_SENSOR_VM, 0x16, 0x0A05, {{1, 0, 0}, {1, 11, 3}, {2, 2, 5}, {4, 0, 8}, {4, 11, 11}}},
        {PVTC_SENSOR_VM, 0x80, 0x8000, {{7, 15, 0}}},
        {PVTC_SENSOR_TS, 0xA5, 0, {{0, 0, 0}, {2, 0, 1}, {5, 0, 2}, {7, 0, 3}}},
        {PVTC_SENSOR_PD, 0x800001, 1, {{0, 0, 0}, {23, 0, 1}}},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << std::hex << c.mask);
        SetUp();
        pvtc_sensors_t s = Running(c.type, c.mask, 1, c.channels);
        const size_t n = __builtin_popcount(c.mask) * __builtin_popcount(s.channel_mask);
        auto out = Records(n);
        ASSERT_EQ(pvtc_sensor_get_values(&s, out.data(), static_cast<uint32_t>(n), 0), PVTC_OK);
        for (const IndexPoint &p : c.points) {
            EXPECT_EQ(out[p.index].instance, p.instance) << p.index;
            EXPECT_EQ(out[p.index].channel, p.channel) << p.index;
        }
        for (const pvtc_sensor_value_t &r : out) EXPECT_EQ(r.flags, PVTC_VALUE_VALID);
    }
}

TEST_F(Readout, WaitModeTakesEveryChannelAfterItsDataReady) {
    // VM runs continuously: one channel per instance converts per wait.
    pvtc_sensors_t vm = Running(PVTC_SENSOR_VM, 0xFF, 1);
    std::vector<pvtc_sensor_value_t> out(128);
    ASSERT_EQ(pvtc_sensor_get_values(&vm, out.data(), 128, 2), PVTC_OK);
    for (uint32_t k = 0; k < 128; ++k) {
        const uint32_t i = k / 16, c = k % 16;
        EXPECT_EQ(out[k].instance, i);
        EXPECT_EQ(out[k].channel, c);
        EXPECT_EQ(out[k].value, 1000 + 16 * i + c);
        EXPECT_EQ(out[k].flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY) << k;
    }
    // One wait before the first conversion, then one per channel: 16000 units in all, more
    // than the VM budget of 6000, which restarts with every channel taken.
    EXPECT_EQ(rig.Bus().waits, 16u);
    EXPECT_EQ(rig.Bus().wait_units, 16u * 1000);

    // A one-shot TS run: every instance converts once.
    pvtc_sensors_t ts = Running(PVTC_SENSOR_TS, 0xFF, 0);
    std::vector<pvtc_sensor_value_t> ts_out(8);
    ASSERT_EQ(pvtc_sensor_get_values(&ts, ts_out.data(), 8, 2), PVTC_OK);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(ts_out[i].instance, i);
        EXPECT_EQ(ts_out[i].value, 1000 + 16 * i);
        EXPECT_EQ(ts_out[i].flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY);
    }
}

TEST_F(Readout, WaitModeBudget) {
    // A finished one-shot run: nothing more converts. Each instance may wait its budget (2000
    // units for TS) in steps of 1000.
    pvtc_sensors_t ts = Running(PVTC_SENSOR_TS, 0x3, 0);
    auto out = Records(2);
    ASSERT_EQ(pvtc_sensor_get_values(&ts, out.data(), 2, 2), PVTC_OK);
    rig.Bus().ResetCounts();
    out = Records(2);
    EXPECT_EQ(pvtc_sensor_get_values(&ts, out.data(), 2, 2), PVTC_ETIMEOUT);
    EXPECT_EQ(rig.Bus().waits, 2u);
    EXPECT_EQ(out[0].value, kUntouched);
    EXPECT_EQ(out[1].value, kUntouched);

    // Channels read before the time-out stay filled, the rest untouched.
    pvtc_sensors_t vm = Running(PVTC_SENSOR_VM, 0x3, 1, 0x3);
    Dev(PVTC_SENSOR_VM).inst[1].running = false;
    auto vm_out = Records(4);
    EXPECT_EQ(pvtc_sensor_get_values(&vm, vm_out.data(), 4, 2), PVTC_ETIMEOUT);
    EXPECT_EQ(vm_out[0].flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY);
    EXPECT_EQ(vm_out[1].flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY);
    EXPECT_EQ(vm_out[2].value, kUntouched);
    EXPECT_EQ(vm_out[3].value, kUntouched);
    EXPECT_EQ(rig.Bus().waits, 6u);  // VM budget 6000

    // A controller naming a channel outside the sensor's never satisfies the wait.
    pvtc_sensors_t one = Running(PVTC_SENSOR_VM, 0x4, 1, 0x1);
    Dev(PVTC_SENSOR_VM).inst[2].running = false;
    rig.SetReg(rig.Inst(PVTC_SENSOR_VM, 2, 52), 1);
    rig.SetReg(rig.Inst(PVTC_SENSOR_VM, 2, 48), 3u << 20);
    auto one_out = Records(1);
    EXPECT_EQ(pvtc_sensor_get_values(&one, one_out.data(), 1, 2), PVTC_ETIMEOUT);
    EXPECT_EQ(one_out[0].value, kUntouched);
    // Taking only what is ready, it ends at once.
    EXPECT_EQ(pvtc_sensor_get_values(&one, one_out.data(), 1, 1), PVTC_OK);
    EXPECT_EQ(one_out[0].value, kUntouched);
}

TEST_F(Readout, ReadyOnlyMode) {
    pvtc_sensors_t vm = Running(PVTC_SENSOR_VM, 0x6, 1);
    auto out = Records(32);
    // Right after the run nothing has converted: no record is touched, only data-ready is read.
    ASSERT_EQ(pvtc_sensor_get_values(&vm, out.data(), 32, 1), PVTC_OK);
    for (const auto &r : out) EXPECT_EQ(r.value, kUntouched);
    EXPECT_EQ(rig.Bus().reads, 2u);
    EXPECT_EQ(rig.Bus().waits, 0u);

    // After one conversion each instance gives the channel it converted, and nothing else.
    ASSERT_EQ(pvtc_wait(&rig.h, 1, nullptr, nullptr), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_get_values(&vm, out.data(), 32, 1), PVTC_OK);
    for (uint32_t k = 0; k < 32; ++k) {
        if (k % 16 == 0) {
            EXPECT_EQ(out[k].flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY) << k;
            EXPECT_EQ(out[k].instance, k / 16 + 1);
        } else {
            EXPECT_EQ(out[k].value, kUntouched) << k;
        }
    }
    EXPECT_EQ(rig.Bus().waits, 1u);
}

TEST_F(Readout, ReadAllModeIgnoresDataReady) {
    pvtc_sensors_t vm = Running(PVTC_SENSOR_VM, 0x1, 1);
    ASSERT_EQ(pvtc_wait(&rig.h, 1, nullptr, nullptr), PVTC_OK);  // data ready on channel 0
    rig.Bus().ResetCounts();
    auto out = Records(16);
    for (uint32_t mode : {0u, 3u, 0xFFFFFFFFu}) {
        ASSERT_EQ(pvtc_sensor_get_values(&vm, out.data(), 16, mode), PVTC_OK) << mode;
        for (uint32_t c = 0; c < 16; ++c) {
            EXPECT_EQ(out[c].channel, c);
            EXPECT_EQ(out[c].flags & PVTC_VALUE_DATA_READY, 0) << c;
        }
    }
    EXPECT_EQ(rig.Bus().reads, 3u * 16);  // one sample read per record
    EXPECT_EQ(rig.Bus().waits, 0u);
}

TEST_F(Readout, SampleFlags) {
    pvtc_sensors_t ts = Running(PVTC_SENSOR_TS, 0x7, 1);
    auto sample = [&](uint32_t i) { return rig.Inst(PVTC_SENSOR_TS, i, 24); };
    rig.SetReg(sample(0), 0x20000 | 1234);    // fault: no value stored
    rig.SetReg(sample(1), 0x10000 | 0xBB57);  // a signature
    rig.SetReg(sample(2), 0x30000 | 99);
    auto out = Records(3);
    ASSERT_EQ(pvtc_sensor_get_values(&ts, out.data(), 3, 0), PVTC_OK);
    EXPECT_EQ(out[0].flags, PVTC_VALUE_FAULT);
    EXPECT_EQ(out[0].value, kUntouched);
    EXPECT_EQ(out[1].flags, PVTC_VALUE_VALID | PVTC_VALUE_SIGNATURE);
    EXPECT_EQ(out[1].value, 0xBB57u);
    EXPECT_EQ(out[2].flags, PVTC_VALUE_FAULT | PVTC_VALUE_SIGNATURE);

    // Flags are or-ed into what the caller left; the data-ready flag is assigned.
    out = Records(3);
    for (auto &r : out) r.flags = PVTC_VALUE_READ_FAILED | PVTC_VALUE_DATA_READY;
    rig.SetReg(sample(1), 7);
    ASSERT_EQ(pvtc_sensor_get_values(&ts, out.data(), 3, 0), PVTC_OK);
    EXPECT_EQ(out[1].flags, PVTC_VALUE_READ_FAILED | PVTC_VALUE_VALID);

    // A sample that cannot be read marks its record, and the readout goes on.
    out = Records(3);
    rig.Bus().ResetCounts();
    rig.Bus().FailAt(2, -77);
    ASSERT_EQ(pvtc_sensor_get_values(&ts, out.data(), 3, 0), PVTC_OK);
    EXPECT_EQ(out[1].flags, PVTC_VALUE_READ_FAILED);
    EXPECT_EQ(out[1].value, kUntouched);
    EXPECT_EQ(out[1].instance, 1);
    EXPECT_EQ(out[2].flags, PVTC_VALUE_FAULT | PVTC_VALUE_SIGNATURE);
    EXPECT_EQ(rig.Bus().reads, 3u);

    // Faults raised by the controller's fault word.
    pvtc_sensors_t pd = Running(PVTC_SENSOR_PD, 0x3, 0);
    Dev(PVTC_SENSOR_PD).inst[1].fault_word = 0x300;
    auto pd_out = Records(2);
    ASSERT_EQ(pvtc_sensor_get_values(&pd, pd_out.data(), 2, 2), PVTC_OK);
    EXPECT_EQ(pd_out[0].flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY);
    EXPECT_EQ(pd_out[1].flags, PVTC_VALUE_FAULT | PVTC_VALUE_DATA_READY);
}

struct ControlCase {
    const char *name;
    std::function<int(pvtc_sensors_t *)> op;
    const char *trace;  // SDIF traffic ("" for none)
    int32_t reg;        // group register written, or -1
    uint32_t value;
    const char *opened_trace;  // SDIF traffic on a sensor that is only opened
};

TEST_F(Readout, ControlOperations) {
    const ControlCase cases[] = {
        // Stop writes the exclusion register before it tests the state.
        {"stop with the stop bit", [](pvtc_sensors_t *s) { return pvtc_sensor_stop(s, 1); },
         "X0 W0=202", -1, 0, "Xf"},
        {"stop to idle", [](pvtc_sensors_t *s) { return pvtc_sensor_stop(s, 0); }, "X0 W0=2", -1, 0,
         "Xf"},
        {"power down", pvtc_sensor_power_down, "X0 W0=3", -1, 0, ""},
        {"halt", pvtc_sensor_halt, "", 16, 1, ""},
        {"counter control",
         [](pvtc_sensors_t *s) { return pvtc_sensor_sample_counter_ctrl(s, 1, 0, 1); }, "", 32, 5,
         ""},
        {"counter control, bit 0 of each",
         [](pvtc_sensors_t *s) { return pvtc_sensor_sample_counter_ctrl(s, 2, 3, 0xFF); }, "", 32,
         6, ""},
        {"counter clear", pvtc_sensor_sample_counter_clear, "", 36, 1, ""},
    };
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Opened only: refused, after at most the exclusion write.
        pvtc_sensors_t opened{};
        ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_VM, 0, 0xF0, &opened), PVTC_OK);
        rig.Bus().ResetCounts();
        rig.Bus().logging = true;
        EXPECT_EQ(c.op(&opened), PVTC_E_INVALID_STATE);
        EXPECT_EQ(SdifTrace(rig, PVTC_SENSOR_VM), c.opened_trace);
        EXPECT_EQ(rig.Bus().Accesses(), *c.opened_trace == '\0' ? 0u : 1u);
        EXPECT_EQ(opened.state, PVTC_STATE_OPENED);
        rig.Bus().logging = false;
        if (*c.opened_trace != '\0') {
            // A failed exclusion write is what the call returns: it comes before the state test.
            rig.Bus().FailAt(1, PVTC_EINVAL);
            EXPECT_EQ(c.op(&opened), PVTC_EINVAL);
            rig.Bus().Disarm();
        }
        EXPECT_EQ(c.op(nullptr), PVTC_E_INVALID_GROUP);

        pvtc_sensors_t s = Running(PVTC_SENSOR_VM, 0x0F, 1);
        s.complement = 0;  // as if the sensor held every instance: "X0" in the traces
        rig.Bus().logging = true;
        ASSERT_EQ(c.op(&s), PVTC_OK);
        EXPECT_EQ(s.state, PVTC_STATE_RUNNING);
        EXPECT_EQ(SdifTrace(rig, PVTC_SENSOR_VM), c.trace);
        if (c.reg >= 0) {
            EXPECT_EQ(rig.Reg(rig.Common(PVTC_SENSOR_VM, c.reg)), c.value);
            EXPECT_EQ(rig.Bus().writes, 1u);
        }
    }
}

TEST_F(Readout, ReadoutMayFollowAStop) {
    pvtc_sensors_t ts = Running(PVTC_SENSOR_TS, 0x1, 1);
    ASSERT_EQ(pvtc_wait(&rig.h, 1, nullptr, nullptr), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_stop(&ts, 1), PVTC_OK);
    auto out = Records(1);
    EXPECT_EQ(pvtc_sensor_get_values(&ts, out.data(), 1, 1), PVTC_OK);
    EXPECT_EQ(out[0].flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY);
}

TEST_F(Readout, CloseReleasesTheInstances) {
    Sensor sensor = OpenConfigured(rig, PVTC_SENSOR_TS, 0x6);
    ASSERT_EQ(sensor.configure, PVTC_OK);
    pvtc_group_t *g = rig.h.group_ref[PVTC_SENSOR_TS];
    rig.Bus().logging = true;
    ASSERT_EQ(pvtc_sensor_close(&sensor.s), PVTC_OK);
    EXPECT_EQ(SdifTrace(rig, PVTC_SENSOR_TS), "Xf9 W0=3");
    EXPECT_EQ(g->in_use, 0u);
    for (uint32_t i : {1u, 2u}) {
        const uint8_t zero[32] = {};
        EXPECT_EQ(std::memcmp(g->eq[i].p.raw, zero, 32), 0);
        EXPECT_EQ(g->eq[i].reg5_multiplier, 20u);  // the tail stays
    }
    pvtc_sensors_t closed{};
    closed.type = PVTC_SENSOR_CLOSED;
    EXPECT_EQ(std::memcmp(&sensor.s, &closed, sizeof closed), 0);
    EXPECT_EQ(g->configured, 1);
    EXPECT_EQ(g->signature, kSigTs);

    // A closed handle is refused by every operation, and may be opened again.
    EXPECT_EQ(pvtc_sensor_close(&sensor.s), PVTC_E_INVALID_GROUP);
    EXPECT_EQ(pvtc_sensor_run(&sensor.s, 0), PVTC_E_INVALID_GROUP);
    EXPECT_EQ(pvtc_sensor_stop(&sensor.s, 0), PVTC_E_INVALID_GROUP);
    EXPECT_EQ(pvtc_sensor_configure(&sensor.s, kIpClk, kSClk, nullptr, 0, 0), PVTC_E_INVALID_GROUP);
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_TS, 0, 0x6, &sensor.s), PVTC_OK);

    // State 0 with a group: nothing to close.
    pvtc_sensors_t bad = sensor.s;
    bad.state = PVTC_STATE_FREE;
    EXPECT_EQ(pvtc_sensor_close(&bad), PVTC_E_INVALID_STATE);
}

TEST_F(Readout, ClosingWhenThePowerDownIsRefused) {
    // The SDIF command is refused (as by a group whose clock was never written).
    auto refuse_command = [&]() {
        rig.Bus().FailAt(2, PVTC_EINVAL, Access::kWrite);  // exclusion, then the command
    };
    // Configured: the failure is returned and the instances stay held.
    Sensor configured = OpenConfigured(rig, PVTC_SENSOR_TS, 0x1);
    ASSERT_EQ(configured.configure, PVTC_OK);
    refuse_command();
    EXPECT_EQ(pvtc_sensor_close(&configured.s), PVTC_EINVAL);
    EXPECT_EQ(configured.s.state, PVTC_STATE_CONFIGURED);
    EXPECT_EQ(rig.h.group_ref[PVTC_SENSOR_TS]->in_use, 0x1u);

    // Opened only: it started nothing, so it is released all the same.
    pvtc_sensors_t opened{};
    ASSERT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 0x3, &opened), PVTC_OK);
    refuse_command();
    EXPECT_EQ(pvtc_sensor_close(&opened), PVTC_OK);
    EXPECT_TRUE(rig.Bus().Fired());
    EXPECT_EQ(opened.type, uint32_t{PVTC_SENSOR_CLOSED});
    EXPECT_EQ(rig.h.group_ref[PVTC_SENSOR_PD]->in_use, 0u);
    pvtc_sensors_t again{};
    EXPECT_EQ(pvtc_sensor_open(&rig.h, PVTC_SENSOR_PD, 0, 0x3, &again), PVTC_OK);
}

}  // namespace
