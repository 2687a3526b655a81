// The simulated transport: its parameter block and register memory, its two contexts, the
// address map with the common block, and simulated time with the interrupt line.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "pvtc_internal_ops.h"
#include "rig.h"

using namespace pvtctest;

namespace {

const std::vector<GroupSpec> kPluginGroups = {
    {PVTC_SENSOR_TS, 8, kSigTs}, {PVTC_SENSOR_PD, 24, kSigPd}, {PVTC_SENSOR_VM, 8, kSigVm}};
const std::vector<GroupSpec> kTs = {{PVTC_SENSOR_TS, 8, kSigTs}};
// The Window is 4096-aligned: this skew puts the base 352 bytes past a multiple of 512.
constexpr size_t kSkew = 352;

bool AllZero(Rig &rig) {
    for (uint8_t b : rig.Snapshot()) {
        if (b != 0) return false;
    }
    return true;
}

TEST(SimTransport, TransportTable) {
    const pvtc_transport_t &t = __pvtc_sim_transport;
    EXPECT_EQ(t.version, 0x10102u);
    EXPECT_EQ(t.wait_step, 1u);
    EXPECT_NE(t.init, nullptr);
    EXPECT_NE(t.read32, nullptr);
    EXPECT_NE(t.write32, nullptr);
    EXPECT_NE(t.close, nullptr);
    EXPECT_NE(t.wait, nullptr);
    EXPECT_EQ(t.set_test_value, nullptr);
    EXPECT_NE(t.set_test_value_raw, nullptr);
}

TEST(SimTransport, PluginControllerRegistersAndMap) {
    SimRig rig;
    pvtc_info_t info;
    ASSERT_EQ(rig.OpenWith(SimParams(kPluginGroups), kSkew, 0, &info), PVTC_OK);
    EXPECT_EQ(rig.Reg(4), 8u + 24u * 256 + 8u * 65536);  // bit 28 clear: field 2 is 8
    EXPECT_EQ(rig.Reg(0), 3u * 32 + 8u * 4096 + 9938u * (1u << 18));
    EXPECT_EQ(info.id_field1, 3u);
    EXPECT_EQ(info.id_field2, 8u);
    EXPECT_EQ(info.id_field3, 9938u);
    ASSERT_EQ(info.groups, 3);
    EXPECT_EQ(rig.Common(PVTC_SENSOR_TS, 0), 160);
    EXPECT_EQ(rig.Common(PVTC_SENSOR_PD, 0), 800);
    EXPECT_EQ(rig.Common(PVTC_SENSOR_VM, 0), 2720);
    EXPECT_EQ(rig.Inst(PVTC_SENSOR_VM, 7, 512), 7328);
    // Every instance starts with an empty min/max pair: minimum 65535, maximum 0.
    EXPECT_EQ(rig.Reg(rig.Chan(PVTC_SENSOR_TS, 7, 0, 8)), 0xFFFFu);
    EXPECT_EQ(rig.Reg(rig.Chan(PVTC_SENSOR_VM, 7, 15, 8)), 0xFFFFu);

    // Identification field 2 of 7 or less also sets bit 28 of the IP configuration register,
    // which the driver's group bytes do not see.
    pvtc_sim_params_t low = SimParams(kPluginGroups);
    low.id_field2 = 7;
    ASSERT_EQ(rig.OpenWith(low, 0, 0, &info), PVTC_OK);
    EXPECT_EQ(rig.Reg(4), (1u << 28) + 8u + 24u * 256 + 8u * 65536);
    EXPECT_EQ(info.groups, 3);
}

struct AccessCase {
    const char *name;
    bool write;
    int32_t offset;
    int status;
};

TEST(SimTransport, AddressMap) {
    SimRig rig;
    ASSERT_EQ(rig.OpenWith(SimParams(kPluginGroups), kSkew), PVTC_OK);
    const int32_t vm0 = rig.Inst(PVTC_SENSOR_VM, 0, 0);
    const AccessCase cases[] = {
        {"last word of the common block", false, 124, PVTC_OK},
        {"alignment gap after the common block", false, 128, PVTC_INCORRECT_ADDRESS},
        {"last word of the gap", false, 156, PVTC_INCORRECT_ADDRESS},
        {"TS clock register", false, 160, PVTC_OK},
        {"unaligned", false, 2, PVTC_INCORRECT_ADDRESS},
        {"unaligned across the end of a block", false, 126, PVTC_INCORRECT_ADDRESS},
        {"unaligned write", true, 161, PVTC_INCORRECT_ADDRESS},
        {"no common register there", false, 24, PVTC_EINVAL},
        {"past the group common registers", false, 160 + 44, PVTC_EINVAL},
        {"group common write past its registers", true, 160 + 44, PVTC_EINVAL},
        {"last word of the map", false, 7324, PVTC_OK},
        {"end of the map", false, 7328, PVTC_INCORRECT_ADDRESS},
        {"far beyond", true, 0x7FFFFFFC, PVTC_INCORRECT_ADDRESS},
        {"VM channel 15 alarm A", true, vm0 + 128 + 15 * 16, PVTC_OK},
        {"VM channel 16 (no such channel)", true, vm0 + 128 + 16 * 16, PVTC_EINVAL},
        {"VM channel 23", true, vm0 + 508, PVTC_EINVAL},
    };
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t v = 0;
        const int st = c.write ? _pvtc_write(&rig.h, static_cast<uint32_t>(c.offset), 0)
                               : _pvtc_read(&rig.h, static_cast<uint32_t>(c.offset), &v);
        EXPECT_EQ(st, c.status);
    }

    // A refused register still delivers the memory word.
    rig.SetReg(24, 0xABCD1234u);
    uint32_t v = 0;
    EXPECT_EQ(_pvtc_read(&rig.h, 24, &v), PVTC_EINVAL);
    EXPECT_EQ(v, 0xABCD1234u);
    // Common registers the simulator owns are not written through the bus.
    EXPECT_EQ(_pvtc_write(&rig.h, 4, 0), PVTC_OK);
    EXPECT_EQ(rig.Reg(4), 8u + 24u * 256 + 8u * 65536);
    EXPECT_EQ(_pvtc_write(&rig.h, 116, 0xFF), PVTC_OK);
    EXPECT_EQ(rig.Reg(116), 0u);
    EXPECT_EQ(_pvtc_write(&rig.h, 84, 0x5), PVTC_OK);
    EXPECT_EQ(rig.Reg(84), 0x5u);
}

struct BlockCase {
    const char *name;
    std::vector<GroupSpec> groups;
    uint32_t first_kind;
    int status;
};

TEST(SimTransport, ParameterBlocksFollowTheDriversMap) {
    const BlockCase cases[] = {
        {"TS", kTs, 0, PVTC_OK},
        {"TS and PD", {{PVTC_SENSOR_TS, 1, kSigTs}, {PVTC_SENSOR_PD, 24, kSigPd}}, 0, PVTC_OK},
        {"TS, PD and VM", kPluginGroups, 0, PVTC_OK},
        {"DTS", {{PVTC_SENSOR_DTS, 8, kSigDts}}, 1, PVTC_OK},
        {"no group", {}, 0, PVTC_EBADCONF},
        {"four groups",
         {kPluginGroups[0], kPluginGroups[1], kPluginGroups[2], kPluginGroups[2]},
         0,
         PVTC_EBADCONF},
        {"PD alone", {{PVTC_SENSOR_PD, 24, kSigPd}}, 0, PVTC_EBADCONF},
        {"VM alone", {{PVTC_SENSOR_VM, 8, kSigVm}}, 0, PVTC_EBADCONF},
        {"TS and VM", {{PVTC_SENSOR_TS, 8, kSigTs}, {PVTC_SENSOR_VM, 8, kSigVm}}, 0, PVTC_EBADCONF},
        {"PD before TS",
         {{PVTC_SENSOR_PD, 8, kSigPd}, {PVTC_SENSOR_TS, 8, kSigTs}},
         0,
         PVTC_EBADCONF},
        {"DTS with a TS first kind", {{PVTC_SENSOR_DTS, 8, kSigDts}}, 0, PVTC_EBADCONF},
        {"TS with a DTS first kind", kTs, 1, PVTC_EBADCONF},
        {"DTS with PD",
         {{PVTC_SENSOR_DTS, 8, kSigDts}, {PVTC_SENSOR_PD, 8, kSigPd}},
         1,
         PVTC_EBADCONF},
        {"unknown type", {{7, 8, kSigTs}}, 0, PVTC_EBADCONF},
        {"TS without instances", {{PVTC_SENSOR_TS, 0, kSigTs}}, 0, PVTC_EBADCONF},
        {"9 TS instances", {{PVTC_SENSOR_TS, 9, kSigTs}}, 0, PVTC_EBADCONF},
        {"25 PD instances",
         {{PVTC_SENSOR_TS, 8, kSigTs}, {PVTC_SENSOR_PD, 25, kSigPd}},
         0,
         PVTC_EBADCONF},
        {"9 VM instances",
         {{PVTC_SENSOR_TS, 8, kSigTs}, {PVTC_SENSOR_PD, 8, kSigPd}, {PVTC_SENSOR_VM, 9, kSigVm}},
         0,
         PVTC_EBADCONF},
        {"9 DTS instances", {{PVTC_SENSOR_DTS, 9, kSigDts}}, 1, PVTC_EBADCONF},
    };
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        pvtc_sim_params_t block = SimParams(c.groups);
        block.groups = static_cast<uint32_t>(c.groups.size());
        EXPECT_EQ(rig.OpenWith(block, 0, c.first_kind), c.status);
        if (c.status != PVTC_OK) {
            // Refused before anything was bound or written.
            EXPECT_EQ(rig.h.sim_context, nullptr);
            EXPECT_EQ(rig.Bus().closes, 0);
            EXPECT_TRUE(AllZero(rig));
        }
    }
}

TEST(SimTransport, ConfigurationNeedsBlockAndBase) {
    auto window = std::make_unique<Window>();
    pvtc_sim_params_t block = SimParams(kPluginGroups);
    pvtc_config_t cfg = __pvtc_config_direct_ts;
    cfg.transport = &__pvtc_sim_transport;
    cfg.base = window->bytes;
    pvtc_t h{};
    EXPECT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_EINVAL);  // no parameter block
    cfg.sim_params = &block;
    cfg.base = nullptr;
    h = pvtc_t{};
    EXPECT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_ENODEVADDR);
    EXPECT_EQ(h.sim_context, nullptr);

    // Bytes 12 to 15 of the configuration carry nothing: whatever they hold, it opens.
    cfg.base = window->bytes;
    for (uint32_t word : {0u, 1u, 7327u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(word);
        std::memcpy(reinterpret_cast<uint8_t *>(&cfg) + 12, &word, sizeof word);
        h = pvtc_t{};
        ASSERT_EQ(pvtc_open(&h, &cfg, nullptr), PVTC_OK);
        EXPECT_EQ(pvtc_close(&h), PVTC_OK);
    }
}

// The header's bound on the register memory holds for every base that is a multiple of 4.
TEST(SimTransport, MapFitsTheHeadersBound) {
    SimRig rig;
    for (size_t skew = 0; skew < 512; skew += 4) {
        SCOPED_TRACE(skew);
        ASSERT_EQ(rig.OpenWith(SimParams(kPluginGroups), skew), PVTC_OK);
        EXPECT_LE(rig.Inst(PVTC_SENSOR_VM, 7, 0) + 512, 7668);
        ASSERT_EQ(pvtc_close(&rig.h), PVTC_OK);
    }
}

TEST(SimTransport, TwoContextsAtATime) {
    SimRig a, b, c;
    ASSERT_EQ(a.Open(kTs), PVTC_OK);
    ASSERT_EQ(b.Open(kTs), PVTC_OK);
    EXPECT_NE(a.h.sim_context, b.h.sim_context);
    EXPECT_EQ(c.Open(kTs), PVTC_EBADCONF);
    EXPECT_EQ(c.h.sim_context, nullptr);

    // Closing frees the context and the handle's reference to it; a second close finds nothing.
    pvtc_sim_context_t *freed = a.h.sim_context;
    EXPECT_EQ(pvtc_close(&a.h), PVTC_OK);
    EXPECT_EQ(a.h.sim_context, nullptr);
    EXPECT_EQ(pvtc_close(&a.h), PVTC_EINVAL);
    ASSERT_EQ(c.Open(kTs), PVTC_OK);
    EXPECT_EQ(c.h.sim_context, freed);

    // The other controller went on working meanwhile.
    Sensor s = OpenConfigured(b, PVTC_SENSOR_TS, 0x1);
    EXPECT_EQ(s.open, PVTC_OK);
    EXPECT_EQ(s.configure, PVTC_OK);
}

// The raw test-value entry reports a refusal whenever no instance of the simulator took the
// value: a slot beyond the parameter block's groups has no instance to take it.
TEST(SimTransport, RawTestValueIsTakenOrRefused) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTs), PVTC_OK);
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t slot;
        uint8_t instance;
        int status;
    };
    const Case cases[] = {
        {"TS instance of slot 0", PVTC_SENSOR_TS, 0, 7, PVTC_OK},
        {"instance beyond the slot", PVTC_SENSOR_TS, 0, 8, PVTC_EINVAL},
        {"another type than the slot's", PVTC_SENSOR_PD, 0, 0, PVTC_EINVAL},
        {"slot beyond the groups", PVTC_SENSOR_TS, 1, 0, PVTC_EINVAL},
        {"slot beyond every slot", PVTC_SENSOR_TS, 3, 0, PVTC_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            __pvtc_sim_transport.set_test_value_raw(&rig.h, c.type, c.slot, c.instance, 0, 2051, 0),
            c.status);
    }
}

TEST(SimTransport, HandleOpenedAgain) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTs), PVTC_OK);
    // Still bound: the handle cannot take a second context.
    EXPECT_EQ(pvtc_open(&rig.h, &rig.cfg, nullptr), PVTC_EINIT);
    ASSERT_EQ(pvtc_close(&rig.h), PVTC_OK);
    // Closed: the same handle opens again without being zeroed.
    EXPECT_EQ(pvtc_open(&rig.h, &rig.cfg, nullptr), PVTC_OK);
    Sensor s = OpenConfigured(rig, PVTC_SENSOR_TS, 0xFF);
    EXPECT_EQ(s.configure, PVTC_OK);
}

// A refused open leaves a controller that is open as it was: the handle keeps every byte, and
// the controller goes on working up to its close.
TEST(SimTransport, RefusedOpenLeavesAnOpenControllerAsItWas) {
    pvtc_transport_t no_wait = __pvtc_sim_transport;
    no_wait.wait = nullptr;
    pvtc_transport_t no_step = __pvtc_sim_transport;
    no_step.wait_step = 0;
    auto other = std::make_unique<Window>();
    struct Case {
        const char *name;
        std::function<void(pvtc_config_t &)> change;
        int status;
    };
    const Case cases[] = {
        {"the same configuration again", [](pvtc_config_t &) {}, PVTC_EINIT},
        {"another register memory", [&](pvtc_config_t &c) { c.base = other->bytes; }, PVTC_EINIT},
        {"a transport without wait", [&](pvtc_config_t &c) { c.transport = &no_wait; },
         PVTC_E_NO_IMPLEMENTED},
        {"a wait step of 0", [&](pvtc_config_t &c) { c.transport = &no_step; },
         PVTC_E_INVALID_PARAM},
        {"the memory-mapped transport without a base",
         [](pvtc_config_t &c) {
             c.transport = nullptr;
             c.base = nullptr;
         },
         PVTC_ENODEVADDR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto memory = std::make_unique<Window>();
        pvtc_sim_params_t params = SimParams(kTs);
        pvtc_config_t cfg = __pvtc_config_direct_ts;
        cfg.transport = &__pvtc_sim_transport;
        cfg.sim_params = &params;
        cfg.base = memory->bytes;
        auto h = std::make_unique<pvtc_t>();
        ASSERT_EQ(pvtc_open(h.get(), &cfg, nullptr), PVTC_OK);
        pvtc_sensors_t s{};
        ASSERT_EQ(pvtc_sensor_open(h.get(), PVTC_SENSOR_TS, 0, 0x1, &s), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, 0), PVTC_OK);
        const pvtc_t before = *h;

        pvtc_config_t again = cfg;
        c.change(again);
        EXPECT_EQ(pvtc_open(h.get(), &again, nullptr), c.status);
        EXPECT_EQ(std::memcmp(h.get(), &before, sizeof before), 0);

        ASSERT_EQ(pvtc_set_sensor_test_value(&s, 0, 0, 0, 25.0f), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_run(&s, 0), PVTC_OK);
        pvtc_sensor_value_t value{};
        EXPECT_EQ(pvtc_sensor_get_values(&s, &value, 1, 2), PVTC_OK);
        EXPECT_EQ(value.flags, PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY);
        EXPECT_EQ(pvtc_sensor_close(&s), PVTC_OK);
        EXPECT_EQ(pvtc_close(h.get()), PVTC_OK);
    }
}

TEST(SimTransport, OnlyTheBoundHandleReachesItsContext) {
    SimRig rig;
    ASSERT_EQ(rig.Open(kTs), PVTC_OK);
    uint32_t v = 0;
    pvtc_t zeroed{};
    const pvtc_transport_t &t = __pvtc_sim_transport;
    EXPECT_EQ(t.read32(&zeroed, 0, &v), PVTC_EINVAL);
    EXPECT_EQ(t.write32(&zeroed, 0, 0), PVTC_EINVAL);
    EXPECT_EQ(t.wait(&zeroed, 1), PVTC_EINVAL);
    EXPECT_EQ(t.close(&zeroed), PVTC_EINVAL);
    EXPECT_EQ(t.read32(nullptr, 0, &v), PVTC_EINVAL);
    EXPECT_EQ(t.read32(&rig.h, 0, nullptr), PVTC_EINVAL);
    // A copy of the handle names the context but is not the handle it serves.
    auto copy = std::make_unique<pvtc_t>(rig.h);
    EXPECT_EQ(t.read32(copy.get(), 0, &v), PVTC_EINVAL);
    EXPECT_EQ(t.close(copy.get()), PVTC_EINVAL);
    EXPECT_EQ(t.read32(&rig.h, 0, &v), PVTC_OK);
}

// The two contexts are claimed and given back under a lock: two threads that open and close
// one controller each, at the same time, always find one context each.
TEST(SimTransport, TwoThreadsOpenTwoControllers) {
    constexpr int kRounds = 5000;
    std::atomic<int> started{0};
    auto open_and_close = [&](int *refused) {
        auto memory = std::make_unique<Window>();
        const pvtc_sim_params_t params = SimParams(kPluginGroups);
        pvtc_config_t cfg = __pvtc_config_direct_ts;
        cfg.transport = &__pvtc_sim_transport;
        cfg.sim_params = &params;
        cfg.base = memory->bytes;
        auto h = std::make_unique<pvtc_t>();
        // Both threads begin together, so that their claims meet.
        started.fetch_add(1);
        while (started.load() < 2) std::this_thread::yield();
        for (int n = 0; n < kRounds; ++n) {
            *h = pvtc_t{};
            if (pvtc_open(h.get(), &cfg, nullptr) != PVTC_OK || pvtc_close(h.get()) != PVTC_OK) {
                ++*refused;
            }
        }
    };
    int refused[2] = {};
    std::thread a(open_and_close, &refused[0]);
    std::thread b(open_and_close, &refused[1]);
    a.join();
    b.join();
    EXPECT_EQ(refused[0], 0);
    EXPECT_EQ(refused[1], 0);
}

// A TS and a VM sensor running continuously from now on, with their values set.
void StartConversions(SimRig &rig) {
    ASSERT_EQ(rig.Open(kPluginGroups), PVTC_OK);
    pvtc_sensors_t s[2] = {};
    const uint32_t types[2] = {PVTC_SENSOR_TS, PVTC_SENSOR_VM};
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(pvtc_sensor_open(&rig.h, types[k], 0, 0x3, &s[k]), PVTC_OK);
        ASSERT_EQ(
            pvtc_sensor_configure(&s[k], kIpClk, kSClk, nullptr, 0, DefaultChannels(types[k])),
            PVTC_OK);
        ASSERT_EQ(pvtc_set_sensor_test_value(&s[k], 0, 0, 0, 25.0f), PVTC_OK);
        ASSERT_EQ(pvtc_set_sensor_test_value(&s[k], 1, 0, 0, 30.0f), PVTC_OK);
    }
    // Neither run waits: both start at the same tick.
    for (pvtc_sensors_t &sensor : s) ASSERT_EQ(pvtc_sensor_run(&sensor, 1), PVTC_OK);
}

TEST(SimTransport, TimeIsTicksWhateverTheWaitsAreCutInto) {
    std::vector<std::vector<uint8_t>> by_one, by_two;
    {
        SimRig rig;
        StartConversions(rig);
        for (int n = 0; n < 60; ++n) {
            ASSERT_EQ(rig.Tick(1), PVTC_OK);
            ASSERT_EQ(rig.Tick(1), PVTC_OK);
            by_one.push_back(rig.Snapshot());
        }
    }
    {
        SimRig rig;
        StartConversions(rig);
        for (int n = 0; n < 60; ++n) {
            ASSERT_EQ(rig.Tick(2), PVTC_OK);
            by_two.push_back(rig.Snapshot());
        }
    }
    ASSERT_EQ(by_one.size(), by_two.size());
    for (size_t n = 0; n < by_one.size(); ++n) EXPECT_TRUE(by_one[n] == by_two[n]) << n;
    // Something did happen meanwhile: the counter of the TS group counted conversions.
    SimRig rig;
    StartConversions(rig);
    ASSERT_EQ(rig.Tick(120), PVTC_OK);
    EXPECT_EQ(rig.Reg(rig.Common(PVTC_SENSOR_TS, 40)), 10u);
}

int g_callbacks = 0;
void CountCallback() { ++g_callbacks; }

TEST(SimTransport, CallbackOnTheRisingEdgeOfTheLine) {
    SimRig rig;
    pvtc_sim_params_t block = SimParams(kTs);
    block.irq_callback = CountCallback;
    ASSERT_EQ(rig.OpenWith(block), PVTC_OK);
    Sensor t = OpenConfigured(rig, PVTC_SENSOR_TS, 0x1);
    ASSERT_EQ(t.configure, PVTC_OK);
    ASSERT_EQ(pvtc_set_sensor_test_value(&t.s, 0, 0, 0, 25.0f), PVTC_OK);
    const pvtc_irq_cfg_t data_ready = {0x2, 0, 0, 1, nullptr, 0};
    ASSERT_EQ(pvtc_sensor_irq_set(&t.s, &data_ready, 1, 1), PVTC_OK);
    ASSERT_EQ(pvtc_sensor_run(&t.s, 1), PVTC_OK);
    g_callbacks = 0;

    ASSERT_EQ(rig.Tick(10), PVTC_OK);
    EXPECT_EQ(g_callbacks, 0);
    ASSERT_EQ(rig.Tick(1), PVTC_OK);  // the first conversion raises data ready
    EXPECT_EQ(g_callbacks, 1);
    ASSERT_EQ(rig.Tick(40), PVTC_OK);  // the line stays high: no second call
    EXPECT_EQ(g_callbacks, 1);

    // Taking the event and the sample lets the line fall at the next tick; the next conversion
    // raises it again.
    pvtc_irq_status_t status;
    ASSERT_EQ(pvtc_sensor_irq_get(&t.s, &status, 1, 1), PVTC_OK);
    EXPECT_EQ(status.flags, 0x2);
    pvtc_sensor_value_t value{};
    ASSERT_EQ(pvtc_sensor_get_values(&t.s, &value, 1, 0), PVTC_OK);
    ASSERT_EQ(rig.Tick(1), PVTC_OK);
    EXPECT_EQ(rig.Reg(100), 0u);
    EXPECT_EQ(g_callbacks, 1);
    ASSERT_EQ(rig.Tick(11), PVTC_OK);
    EXPECT_EQ(g_callbacks, 2);
}

}  // namespace
