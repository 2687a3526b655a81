// A caller's whole sequence for each sensor type, through the interface only, on every rig:
// open, configure, test values, run, the three readout modes, conversion, interrupts, group
// queries, stop, close and open again.
#include <gtest/gtest.h>

#include "rig.h"

using namespace pvtctest;

namespace {

// There is one row per sensor type. mask picks the instances, channels goes to configure,
// continuous goes to run, and row is the index into __pvtc_factors that configure must select.
struct TypeCase {
    GroupSpec group;
    uint32_t mask;
    uint32_t channels;
    uint8_t continuous;
    int row;
};

// The three groups are listed in type order, so for them info.group can be indexed by the type
// itself, as the check after open does.
const std::vector<GroupSpec> kTsPdVm = {
    {PVTC_SENSOR_TS, 8, kSigTs}, {PVTC_SENSOR_PD, 24, kSigPd}, {PVTC_SENSOR_VM, 8, kSigVm}};

// A physical value for each instance and channel, within the range of every type's codes.
float TestValue(uint32_t type, uint32_t i, uint32_t c) {
    // TS and PD vary only with instance, while VM and the default case also step with channel.
    switch (type) {
        case PVTC_SENSOR_TS:
            return 20.0f + 1.5f * i;
        case PVTC_SENSOR_PD:
            return 1.0e9f + 1.0e7f * i;
        case PVTC_SENSOR_VM:
            return 0.5f + 0.01f * i + 0.001f * c;
        default:
            return 30.0f + i + 0.25f * c;
    }
}

// PD's mask 0x00F00F takes instances 0–3 and 12–15, eight of 24, and DTS's 0x81 takes only 0 and
// 7. VM and DTS run continuously; TS and PD run once.
const TypeCase kTypes[] = {
    {{PVTC_SENSOR_TS, 8, kSigTs}, 0xFF, 0, 0, 14},
    {{PVTC_SENSOR_PD, 24, kSigPd}, 0x00F00F, 1, 0, 12},
    {{PVTC_SENSOR_VM, 8, kSigVm}, 0x5A, 0xFFFF, 1, 9},
    {{PVTC_SENSOR_DTS, 8, kSigDts}, 0x81, 0x0F0F, 1, 6},
};

class Operations : public ::testing::TestWithParam<RigFactory> {};

TEST_P(Operations, CallerSequenceOfEachType) {
    for (const TypeCase &t : kTypes) {
        SCOPED_TRACE(t.group.type);
        // A fresh rig per type means nothing from an earlier type's run carries over.
        std::unique_ptr<Rig> rig = GetParam()();
        pvtc_info_t info;
        // A controller as a caller meets it: TS, PD and VM together, or DTS alone.
        const bool dts = t.group.type == PVTC_SENSOR_DTS;
        ASSERT_EQ(rig->Open(dts ? std::vector<GroupSpec>{t.group} : kTsPdVm, &info), PVTC_OK);
        ASSERT_EQ(info.groups, dts ? 1 : 3);
        EXPECT_EQ(info.group[dts ? 0 : t.group.type].type, t.group.type);

        pvtc_sensors_t s{};
        ASSERT_EQ(pvtc_sensor_open(&rig->h, t.group.type, 0, t.mask, &s), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, t.channels), PVTC_OK);
        EXPECT_EQ(s.state, PVTC_STATE_CONFIGURED);
        EXPECT_EQ(s.factor, &__pvtc_factors[t.row]);
        EXPECT_EQ(rig->h.group_ref[t.group.type]->signature, t.group.signature);

        // For VM's mask 0x5A there are four instances. n is the number of records one full readout
        // fills.
        const uint32_t instances = __builtin_popcount(t.mask);
        const uint32_t channels = s.channel_count;
        const uint32_t n = instances * channels;

        // Where the transport takes test values (the simulator), every instance and channel
        // reports its own; elsewhere the controller's values stand.
        const bool test_values = rig->Bus().Table()->set_test_value_raw != nullptr;
        std::vector<uint32_t> expected_raw;
        // The loops walk instances, then channels, in the order the readout returns them, so
        // expected_raw[k] lines up with out[k] below.
        for (uint32_t i = 0; i < 24; ++i) {
            if ((t.mask >> i & 1u) == 0) continue;
            for (uint32_t c = 0; c < 16; ++c) {
                if ((s.channel_mask >> c & 1u) == 0) continue;
                const float value = TestValue(t.group.type, i, c);
                EXPECT_EQ(pvtc_set_sensor_test_value(&s, i, c, 0, value),
                          test_values ? PVTC_OK : PVTC_E_NO_IMPLEMENTED);
                uint32_t raw = 0;
                // Only instance i is selected in the mask, so the raw code comes from that
                // instance alone.
                ASSERT_EQ(pvtc_convert_float_to_raw(&s, 1u << i, &raw, value), PVTC_OK);
                expected_raw.push_back(raw);
            }
        }

        std::vector<pvtc_sensor_value_t> out(n);
        ASSERT_EQ(pvtc_sensor_run(&s, t.continuous), PVTC_OK);
        EXPECT_EQ(s.state, PVTC_STATE_RUNNING);
        // Mode 2 waits for each channel's data ready, which is why DATA_READY is checked on every
        // record below.
        ASSERT_EQ(pvtc_sensor_get_values(&s, out.data(), n, 2), PVTC_OK);
        // Records in instance order, channels ascending within each instance.
        uint32_t k = 0;
        for (uint32_t i = 0; i < 24; ++i) {
            if ((t.mask >> i & 1u) == 0) continue;
            for (uint32_t c = 0; c < 16; ++c) {
                if ((s.channel_mask >> c & 1u) == 0) continue;
                EXPECT_EQ(out[k].instance, i) << k;
                EXPECT_EQ(out[k].channel, c) << k;
                EXPECT_EQ(out[k].flags & (PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY),
                          PVTC_VALUE_VALID | PVTC_VALUE_DATA_READY)
                    << k;
                float value = 0;
                // Conversion back must succeed on every record, even on rigs whose raw values are
                // not compared.
                EXPECT_EQ(pvtc_convert_raw_to_float(&s, 1u << i, out[k].value, &value), PVTC_OK);
                if (test_values) {
                    EXPECT_EQ(out[k].value, expected_raw[k]) << k;
                }
                ++k;
            }
        }
        std::vector<pvtc_sensor_value_t> all(n);
        // Mode 0 reads every record regardless of data ready. Mode 1 then takes only what is
        // ready, so only its return code is checked.
        EXPECT_EQ(pvtc_sensor_get_values(&s, all.data(), n, 0), PVTC_OK);
        for (const auto &r : all) EXPECT_NE(r.flags & PVTC_VALUE_VALID, 0);
        EXPECT_EQ(pvtc_sensor_get_values(&s, all.data(), n, 1), PVTC_OK);

        // Interrupts: data ready unmasked on every instance, then read back.
        const pvtc_irq_cfg_t cfg = {0x2, 0, 0, 1, nullptr, 0};
        // The data-ready interrupt is unmasked, read back for each instance, cleared, and then
        // disabled again with a null configuration.
        ASSERT_EQ(pvtc_sensor_irq_set(&s, &cfg, 1, 1), PVTC_OK);
        std::vector<pvtc_irq_status_t> status(instances);
        ASSERT_EQ(pvtc_sensor_irq_get(&s, status.data(), instances, 1), PVTC_OK);
        ASSERT_EQ(pvtc_clear_irqs(&rig->h, 1), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_irq_set(&s, nullptr, 0, 0), PVTC_OK);

        // Group queries.
        uint32_t words[2] = {};
        // Query 5 fills two words, the instance count and then the mask, hence the 8-byte size for
        // a one-element call.
        ASSERT_EQ(pvtc_group_get(&s, 5, words, 1, 8), PVTC_OK);
        EXPECT_EQ(words[0], instances);
        EXPECT_EQ(words[1], t.mask);
        ASSERT_EQ(pvtc_group_get(&s, 6, words, 1, 8), PVTC_OK);
        EXPECT_EQ(words[0], channels);
        ASSERT_EQ(pvtc_group_get(&s, 1, words, 1, 4), PVTC_OK);
        std::vector<pvtc_minmax_t> mm(n);
        // Min/max records are 8 bytes each, so n of them need 8n bytes.
        ASSERT_EQ(pvtc_group_get(&s, 3, reinterpret_cast<uint32_t *>(mm.data()), n, 8ull * n),
                  PVTC_OK);
        std::vector<uint32_t> per_instance(instances);
        // The state check right after shows the sensor in GROUP_READOUT after this query.
        ASSERT_EQ(pvtc_group_get(&s, 2, per_instance.data(), instances, 4ull * instances), PVTC_OK);
        EXPECT_EQ(s.state, PVTC_STATE_GROUP_READOUT);
        // Query 0 is only exercised for the DTS sensor.
        if (t.group.type == PVTC_SENSOR_DTS) {
            ASSERT_EQ(pvtc_group_get(&s, 0, per_instance.data(), instances, 4ull * instances),
                      PVTC_OK);
        }

        // Run again after the group readout; stop, power down, close, open again.
        ASSERT_EQ(pvtc_sensor_run(&s, t.continuous), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_get_values(&s, out.data(), n, 2), PVTC_OK);
        // Stop, counter control, counter clear, power down and halt must each succeed in this
        // order on the running sensor.
        ASSERT_EQ(pvtc_sensor_stop(&s, 1), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_sample_counter_ctrl(&s, 0, 1, 0), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_sample_counter_clear(&s), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_power_down(&s), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_halt(&s), PVTC_OK);
        // Close leaves the handle typed CLOSED. Opening the same instances right after shows that
        // close released them.
        ASSERT_EQ(pvtc_sensor_close(&s), PVTC_OK);
        EXPECT_EQ(s.type, uint32_t{PVTC_SENSOR_CLOSED});
        ASSERT_EQ(pvtc_sensor_open(&rig->h, t.group.type, 0, t.mask, &s), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_configure(&s, kIpClk, kSClk, nullptr, 0, t.channels), PVTC_OK);
        ASSERT_EQ(pvtc_sensor_close(&s), PVTC_OK);
        // The controller is closed before the loop builds the next type's rig.
        EXPECT_EQ(pvtc_close(&rig->h), PVTC_OK);
    }
}

// There is one instantiation per rig factory, named by the rig's Name so a failure shows which rig
// ran.
INSTANTIATE_TEST_SUITE_P(Rigs, Operations, ::testing::ValuesIn(AllRigs()),
                         [](const ::testing::TestParamInfo<RigFactory> &info) {
                             return info.param()->Name();
                         });

}  // namespace
