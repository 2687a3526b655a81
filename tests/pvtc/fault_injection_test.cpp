// Every transport call of every sensor operation fails once: the operation must return the
// failure (or, where the operation is meant to go on, succeed), stop at it, leave the sensor
// handle as it was, and succeed when called again. Runs on every rig.
#include <gtest/gtest.h>

#include <functional>

#include "rig.h"

using namespace pvtctest;

namespace {

constexpr int kInjected = -77;  // a status no driver path produces
constexpr uint32_t kAnyState = 0xFFFFFFFFu;

const std::vector<GroupSpec> kTsPdVm = {
    {PVTC_SENSOR_TS, 8, kSigTs}, {PVTC_SENSOR_PD, 24, kSigPd}, {PVTC_SENSOR_VM, 8, kSigVm}};
const std::vector<GroupSpec> kDts = {{PVTC_SENSOR_DTS, 8, kSigDts}};

// Where an operation starts from.
enum class Start { kOpened, kConfigured, kRunning, kRunningWithData };

struct Context {
    Rig &rig;
    pvtc_sensors_t &s;
    uint32_t type;
};

struct FailedCall {
    const Access &access;
    uint64_t n;      // 1-based number of the failed call
    uint64_t total;  // calls of that kind in a run without failure
};

using Op = std::function<int(Context &)>;
using Expect = std::function<int(Context &, const FailedCall &)>;

struct InjectionCase {
    const char *name;
    uint32_t type;
    uint32_t mask;
    uint32_t channels;  // 0xFFFFFFFF: the type's default
    Start start;
    Op op;
    Expect expect = {};                     // none: every failure is returned
    uint32_t state_on_failure = kAnyState;  // another state the handle may be left in
};

bool IsSampleRead(Context &c, const Access &a) {
    if (a.kind != Access::kRead) return false;
    const pvtc_group_t *g = c.s.group;
    for (uint32_t i = 0; i < g->instances; ++i) {
        for (uint32_t ch = 0; ch < (g->multi_channel ? 16u : 1u); ++ch) {
            const int32_t off = c.rig.Inst(c.type, i, g->multi_channel ? 64 + 4 * ch : 24);
            if (static_cast<int32_t>(a.offset) == off) return true;
        }
    }
    return false;
}

// Run and readout go on past a sample that cannot be read.
int SampleReadsTolerated(Context &c, const FailedCall &f) {
    return IsSampleRead(c, f.access) ? PVTC_OK : kInjected;
}

int ConfigureExpect(Context &c, const FailedCall &f) {
    const Access &a = f.access;
    if (a.kind == Access::kWrite && static_cast<int32_t>(a.offset) == c.rig.Common(c.type, 0)) {
        return PVTC_EINVAL;  // a failed clock write is reported as a clock error
    }
    // The last write restores the exclusion register; its status is not acted on.
    if (a.kind == Access::kWrite && f.n == f.total &&
        static_cast<int32_t>(a.offset) == c.rig.Common(c.type, 20)) {
        return PVTC_OK;
    }
    return kInjected;
}

int Configure(Context &c) {
    return pvtc_sensor_configure(&c.s, kIpClk, kSClk, nullptr, 0, DefaultChannels(c.type));
}

int GetValues(Context &c, uint32_t mode) {
    pvtc_sensor_value_t out[8 * 16] = {};
    return pvtc_sensor_get_values(&c.s, out, 8 * 16, mode);
}

int IrqSetWithThresholds(Context &c) {
    static const pvtc_irq_threshold_t list[3] = {{300, 0, 200, 0}, {100, 0, 150, 0}, {5, 0, 6, 0}};
    const pvtc_irq_cfg_t cfg = c.s.group->multi_channel ? pvtc_irq_cfg_t{0xF, 0x1, 0x2, 1, list, 2}
                                                        : pvtc_irq_cfg_t{0xF, 0, 0, 1, list, 2};
    return pvtc_sensor_irq_set(&c.s, &cfg, 1, 1);
}

int IrqGetPending(Context &c) {
    // Pending events on every instance, alarm channels too, so every clear is written.
    c.rig.SetReg(c.s.group->multi_channel ? 120 : (c.type == PVTC_SENSOR_PD ? 124 : 116), c.s.mask);
    for (uint32_t i = 0; i < c.s.group->instances; ++i) {
        if ((c.s.mask >> i & 1u) == 0) continue;
        c.rig.SetReg(c.rig.Inst(c.type, i, 4), 0x3);
        if (c.s.group->multi_channel) {
            c.rig.SetReg(c.rig.Inst(c.type, i, 20), 0x1);
            c.rig.SetReg(c.rig.Inst(c.type, i, 36), 0x2);
        }
    }
    pvtc_irq_status_t out[8];
    return pvtc_sensor_irq_get(&c.s, out, 8, 1);
}

int GroupGet(Context &c, uint32_t item, uint32_t count, uint64_t size) {
    uint32_t out[32] = {};
    return pvtc_group_get(&c.s, item, out, count, size);
}

const std::vector<InjectionCase> &Cases() {
    static const std::vector<InjectionCase> cases = {
        {"configure TS", PVTC_SENSOR_TS, 0x3, 0, Start::kOpened, Configure, ConfigureExpect},
        {"configure PD", PVTC_SENSOR_PD, 0x1, 1, Start::kOpened, Configure, ConfigureExpect},
        {"configure VM", PVTC_SENSOR_VM, 0x3, 0x3, Start::kOpened,
         [](Context &c) { return pvtc_sensor_configure(&c.s, kIpClk, kSClk, nullptr, 0, 0x3); },
         ConfigureExpect},
        {"configure DTS", PVTC_SENSOR_DTS, 0x1, 0x1, Start::kOpened,
         [](Context &c) { return pvtc_sensor_configure(&c.s, kIpClk, kSClk, nullptr, 0, 0x1); },
         ConfigureExpect},
        {"configure again", PVTC_SENSOR_TS, 0x3, 0, Start::kConfigured, Configure, ConfigureExpect},
        {"verify", PVTC_SENSOR_PD, 0x2, 1, Start::kConfigured,
         [](Context &c) { return verify_cfg_registers(&c.s, 1); }},
        {"run TS one-shot", PVTC_SENSOR_TS, 0x3, 0, Start::kConfigured,
         [](Context &c) { return pvtc_sensor_run(&c.s, 0); }, SampleReadsTolerated},
        {"run VM continuous", PVTC_SENSOR_VM, 0x3, 0x3, Start::kConfigured,
         [](Context &c) { return pvtc_sensor_run(&c.s, 1); }, SampleReadsTolerated},
        {"readout mode 0", PVTC_SENSOR_VM, 0x3, 0x3, Start::kRunningWithData,
         [](Context &c) { return GetValues(c, 0); }, SampleReadsTolerated},
        {"readout mode 1", PVTC_SENSOR_VM, 0x3, 0x3, Start::kRunningWithData,
         [](Context &c) { return GetValues(c, 1); }, SampleReadsTolerated},
        {"readout mode 2 TS", PVTC_SENSOR_TS, 0x3, 0, Start::kRunning,
         [](Context &c) { return GetValues(c, 2); }, SampleReadsTolerated},
        {"readout mode 2 VM", PVTC_SENSOR_VM, 0x3, 0x3, Start::kRunning,
         [](Context &c) { return GetValues(c, 2); }, SampleReadsTolerated},
        {"stop", PVTC_SENSOR_TS, 0x3, 0, Start::kRunning,
         [](Context &c) { return pvtc_sensor_stop(&c.s, 1); }},
        {"power down", PVTC_SENSOR_PD, 0x3, 1, Start::kConfigured,
         [](Context &c) { return pvtc_sensor_power_down(&c.s); }},
        {"halt", PVTC_SENSOR_TS, 0x1, 0, Start::kConfigured,
         [](Context &c) { return pvtc_sensor_halt(&c.s); }},
        {"counter control", PVTC_SENSOR_TS, 0x1, 0, Start::kConfigured,
         [](Context &c) { return pvtc_sensor_sample_counter_ctrl(&c.s, 1, 1, 0); }},
        {"counter clear", PVTC_SENSOR_TS, 0x1, 0, Start::kConfigured,
         [](Context &c) { return pvtc_sensor_sample_counter_clear(&c.s); }},
        {"close configured", PVTC_SENSOR_VM, 0x3, 0x3, Start::kConfigured,
         [](Context &c) { return pvtc_sensor_close(&c.s); }},
        {"close opened", PVTC_SENSOR_PD, 0x3, 1, Start::kOpened,
         [](Context &c) { return pvtc_sensor_close(&c.s); },
         [](Context &, const FailedCall &) { return PVTC_OK; }},
        {"interrupts set TS", PVTC_SENSOR_TS, 0x3, 0, Start::kConfigured, IrqSetWithThresholds},
        {"interrupts set VM", PVTC_SENSOR_VM, 0x3, 0x3, Start::kConfigured, IrqSetWithThresholds},
        {"interrupts off", PVTC_SENSOR_PD, 0x3, 1, Start::kConfigured,
         [](Context &c) { return pvtc_sensor_irq_set(&c.s, nullptr, 0, 1); }},
        {"interrupt status TS", PVTC_SENSOR_TS, 0x3, 0, Start::kConfigured, IrqGetPending},
        {"interrupt status VM", PVTC_SENSOR_VM, 0x3, 0x3, Start::kConfigured, IrqGetPending},
        {"clear interrupts", PVTC_SENSOR_VM, 0x3, 0x3, Start::kConfigured,
         [](Context &c) { return pvtc_clear_irqs(&c.rig.h, 1); }},
        {"DTS codes", PVTC_SENSOR_DTS, 0x3, 0x1, Start::kConfigured,
         [](Context &c) { return GroupGet(c, 0, 2, 8); }, nullptr, PVTC_STATE_GROUP_READOUT},
        {"sample counter", PVTC_SENSOR_TS, 0x3, 0, Start::kConfigured,
         [](Context &c) { return GroupGet(c, 1, 1, 4); }},
        {"fault words", PVTC_SENSOR_TS, 0x3, 0, Start::kConfigured,
         [](Context &c) { return GroupGet(c, 2, 2, 8); }, nullptr, PVTC_STATE_GROUP_READOUT},
        {"min/max", PVTC_SENSOR_VM, 0x3, 0x3, Start::kConfigured,
         [](Context &c) { return GroupGet(c, 3, 4, 32); }},
    };
    return cases;
}

class FaultInjection : public ::testing::TestWithParam<RigFactory> {
protected:
    // A fresh controller and sensor where the case starts.
    void Prepare(const InjectionCase &c) {
        rig = GetParam()();
        s = pvtc_sensors_t{};
        ASSERT_EQ(rig->Open(c.type == PVTC_SENSOR_DTS ? kDts : kTsPdVm), PVTC_OK);
        const uint32_t channels = c.channels == 0xFFFFFFFFu ? DefaultChannels(c.type) : c.channels;
        ASSERT_EQ(pvtc_sensor_open(&rig->h, c.type, 0, c.mask, &s), PVTC_OK);
        if (c.start == Start::kOpened) return;
        ASSERT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, channels), PVTC_OK);
        if (c.start == Start::kConfigured) return;
        ASSERT_EQ(pvtc_sensor_run(&s, 1), PVTC_OK);
        if (c.start == Start::kRunningWithData) {
            ASSERT_EQ(pvtc_wait(&rig->h, 100, nullptr, nullptr), PVTC_OK);
        }
    }

    std::unique_ptr<Rig> rig;
    pvtc_sensors_t s{};
};

// The parts of a sensor handle that a failed operation must not change.
struct HandleView {
    uint32_t state, mask, complement, channel_mask, channel_count, in_use;
    explicit HandleView(const pvtc_sensors_t &s)
        : state(s.state),
          mask(s.mask),
          complement(s.complement),
          channel_mask(s.channel_mask),
          channel_count(s.channel_count),
          in_use(s.group != nullptr ? s.group->in_use : 0) {}
};

TEST_P(FaultInjection, EveryCallOfEveryOperation) {
    for (const InjectionCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        // A run without failure tells how many calls of each kind the operation makes.
        Prepare(c);
        rig->Bus().ResetCounts();
        {
            Context ctx{*rig, s, c.type};
            ASSERT_EQ(c.op(ctx), PVTC_OK);
        }
        const uint64_t totals[] = {rig->Bus().Accesses(), rig->Bus().waits};
        const unsigned kinds[] = {kRegisterAccesses, Access::kWait};
        EXPECT_GT(totals[0], 0u);

        for (int k = 0; k < 2; ++k) {
            for (uint64_t n = 1; n <= totals[k]; ++n) {
                SCOPED_TRACE(::testing::Message()
                             << (k == 0 ? "access " : "wait ") << n << " of " << totals[k]);
                Prepare(c);
                const HandleView before(s);
                rig->Bus().FailAt(n, kInjected, kinds[k]);
                Context ctx{*rig, s, c.type};
                const int st = c.op(ctx);
                ASSERT_TRUE(rig->Bus().Fired());
                const int expected =
                    c.expect ? c.expect(ctx, FailedCall{rig->Bus().FailedAccess(), n, totals[k]})
                             : kInjected;
                ASSERT_EQ(st, expected);
                rig->Bus().Disarm();
                if (expected == PVTC_OK) continue;

                // It stopped at the failure and left the handle as it was.
                EXPECT_EQ(rig->Bus().CallsAfterFailure(), 0u);
                const HandleView after(s);
                if (after.state != before.state) {
                    EXPECT_EQ(after.state, c.state_on_failure);
                }
                EXPECT_EQ(after.mask, before.mask);
                EXPECT_EQ(after.complement, before.complement);
                EXPECT_EQ(after.channel_mask, before.channel_mask);
                EXPECT_EQ(after.channel_count, before.channel_count);
                EXPECT_EQ(after.in_use, before.in_use);
                // Nothing is left that keeps the operation from working.
                EXPECT_EQ(c.op(ctx), PVTC_OK);
            }
        }
    }
}

TEST_P(FaultInjection, ControllerOpen) {
    const std::vector<GroupSpec> groups = {{PVTC_SENSOR_TS, 8, kSigTs}};
    pvtc_info_t info;
    // Open reads the IP configuration, writes and reads the scratch register, reads the
    // identification. The IP configuration read is not acted on: a failed one opens a
    // controller without groups. The scratch test turns any failure into PVTC_EINIT.
    const int expected[] = {PVTC_OK, PVTC_EINIT, PVTC_EINIT, kInjected};
    for (uint64_t n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        std::unique_ptr<Rig> r = GetParam()();
        r->Bus().FailAt(n, kInjected);
        if (n == 5) {  // there is no fifth call
            EXPECT_EQ(r->Open(groups, &info), PVTC_OK);
            EXPECT_FALSE(r->Bus().Fired());
            continue;
        }
        EXPECT_EQ(r->Open(groups, &info), expected[n - 1]);
        // What init bound is released again by a failed open.
        EXPECT_EQ(r->Bus().closes, expected[n - 1] == PVTC_OK ? 0 : 1);
        EXPECT_EQ(r->Bus().inits, 1);
        if (expected[n - 1] == PVTC_OK) {
            EXPECT_EQ(r->h.group_count, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rigs, FaultInjection, ::testing::ValuesIn(AllRigs()),
                         [](const ::testing::TestParamInfo<RigFactory> &info) {
                             return info.param()->Name();
                         });

}  // namespace
