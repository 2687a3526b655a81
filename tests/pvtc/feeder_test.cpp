// The value feeders on their own: table, pseudo-random and sweep, and the refusals of every
// mode. The host-temperature mode reads thermal zones: thermal_test.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "pvtc_sim.h"

namespace {

// Mode 2 and mode 5 have no constant here because the Refusals cases pass them as bare numbers,
// and both are refused.
constexpr uint32_t kTable = 0;
constexpr uint32_t kRandom = 1;
constexpr uint32_t kSweep = 3;
constexpr uint32_t kHost = 4;

// Starts the value at the minimum and moving up, so a sweep feeder climbs from its lower bound.
// Fields left at zero give table index 0 and an all-zero table.
pvtc_feeder_t Feeder(uint32_t id, uint32_t mode, uint32_t minimum = 0, uint32_t maximum = 0) {
    pvtc_feeder_t f{};
    f.id = id;
    f.mode = mode;
    f.minimum = minimum;
    f.maximum = maximum;
    f.current = minimum;
    f.rising = 1;
    return f;
}

// Each refused case must return its code without storing anything. The 0xABCD marker in the output
// shows that the output was left alone. An unknown id gives 3, where every other refusal here
// gives 1.
TEST(Feeder, Refusals) {
    struct Case {
        const char *name;
        pvtc_feeder_t feeder;
        int result;
    };
    pvtc_feeder_t index16 = Feeder(PVTC_SENSOR_PD, kTable);
    index16.index = 16;
    const Case cases[] = {
        {"random, minimum = maximum", Feeder(PVTC_SENSOR_VM, kRandom, 5, 5), 1},
        {"random, minimum > maximum", Feeder(PVTC_SENSOR_VM, kRandom, 5, 4), 1},
        {"sweep, maximum 0", Feeder(PVTC_SENSOR_VM, kSweep, 0, 0), 1},
        {"sweep, minimum = maximum", Feeder(PVTC_SENSOR_VM, kSweep, 7, 7), 1},
        {"table index 16", index16, 1},
        {"host temperature on a VM feeder", Feeder(PVTC_SENSOR_VM, kHost), 1},
        {"mode 2", Feeder(PVTC_SENSOR_TS, 2), 1},
        {"mode 5", Feeder(PVTC_SENSOR_TS, 5), 1},
        {"id 4", Feeder(4, kTable), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pvtc_feeder_t f = c.feeder;
        uint32_t raw = 0xABCD;
        EXPECT_EQ(_pvtc_feeder_get_sensor_value(&f, &raw), c.result);
        EXPECT_EQ(raw, 0xABCDu) << "nothing stored";
    }
    pvtc_feeder_t f = Feeder(PVTC_SENSOR_TS, kTable);
    uint32_t raw = 0;
    EXPECT_EQ(_pvtc_feeder_get_sensor_value(nullptr, &raw), 1);
    EXPECT_EQ(_pvtc_feeder_get_sensor_value(&f, nullptr), 1);
}

TEST(Feeder, TableGivesTheEntryAtItsIndex) {
    pvtc_feeder_t f = Feeder(PVTC_SENSOR_VM, kTable);
    // Table entries are signed. The -1 at index 15 checks that the raw value is the entry's bit
    // pattern, so -1 comes out as 0xFFFFFFFF.
    for (int k = 0; k < 16; ++k) f.table[k] = 1000 + k;
    f.table[15] = -1;
    for (uint8_t index : {0, 7, 15}) {
        f.index = index;
        uint32_t raw = 0;
        ASSERT_EQ(_pvtc_feeder_get_sensor_value(&f, &raw), 0);
        EXPECT_EQ(raw, static_cast<uint32_t>(f.table[index]));
    }
}

// Each case lists the raw values of successive calls. A start above the maximum comes back inside
// the bounds. A step that would go past 0xFFFFFFFF, or below 0, turns around instead of wrapping.
// At the minimum, 10, 13, 10, rising gives 11, 12, 13 and then falls.
TEST(Feeder, SweepRisesAndFallsBetweenItsBounds) {
    struct Case {
        const char *name;
        uint32_t minimum, maximum, current;
        uint8_t rising;
        std::vector<uint32_t> sequence;
    };
    const Case cases[] = {
        {"from the minimum, rising", 10, 13, 10, 1, {11, 12, 13, 12, 11, 10, 11, 12, 13}},
        {"one step wide", 10, 11, 10, 1, {11, 10, 11, 10}},
        {"from above the maximum", 10, 13, 20, 1, {13, 12}},
        {"from the top of the range", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, {0xFFFFFFFFu, 0xFFFFFFFEu}},
        {"falling from 0", 0, 3, 0, 0, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pvtc_feeder_t f = Feeder(PVTC_SENSOR_DTS, kSweep, c.minimum, c.maximum);
        f.current = c.current;
        f.rising = c.rising;
        std::vector<uint32_t> got;
        for (size_t k = 0; k < c.sequence.size(); ++k) {
            uint32_t raw = 0;
            ASSERT_EQ(_pvtc_feeder_get_sensor_value(&f, &raw), 0);
            got.push_back(raw);
        }
        EXPECT_EQ(got, c.sequence);
    }
}

// The range is half-open: minimum 155 and maximum 158 allow only 155, 156 and 157. With 300 draws,
// each of the three values is expected to appear.
TEST(Feeder, RandomStaysInItsRange) {
    pvtc_feeder_t f = Feeder(PVTC_SENSOR_PD, kRandom, 155, 158);
    bool seen[3] = {};
    for (int k = 0; k < 300; ++k) {
        uint32_t raw = 0;
        ASSERT_EQ(_pvtc_feeder_get_sensor_value(&f, &raw), 0);
        ASSERT_GE(raw, 155u);
        ASSERT_LT(raw, 158u);
        seen[raw - 155] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

}  // namespace
