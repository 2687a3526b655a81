// Conversion equations, the factor table and the conversion operations of a sensor handle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pvtc_internal_ops.h"
#include "support.h"

using namespace pvtctest;

namespace {

// A controller with TS, PD and VM groups (first kind 0) or PD, VM and DTS (first kind 1), whose
// sensors are given their factor rows' blocks the way configuration gives them.
class Conversions : public ::testing::Test, public DirectController {
protected:
    // Returns a handle whose factor points at the given row. Every instance block of its group is
    // overwritten with that row's block, so all instances convert alike. For PD, selection and
    // frequency are then set on each block, with sclk multiplied by 1000: the default 5000 gives
    // 5,000,000.
    pvtc_sensors_t Configured(uint32_t type, int row, uint32_t pd_selection = 1,
                              uint32_t sclk = 5000) {
        pvtc_sensors_t s = Sensor(type);
        s.factor = &__pvtc_factors[row];
        for (uint32_t i = 0; i < s.group->instances; ++i) {
            s.group->eq[i] = __pvtc_factors[row].eq;
            if (type == PVTC_SENSOR_PD) {
                s.group->eq[i].p.pd.selection = static_cast<uint8_t>(pd_selection);
                s.group->eq[i].p.pd.frequency = sclk * 1000;
            }
        }
        return s;
    }
    // Converts through the public handle call for one instance, named by a single mask bit. The
    // output starts as NaN, so a failed call also fails the value comparison instead of matching
    // by chance.
    float ToFloat(pvtc_sensors_t &s, uint32_t raw, uint32_t instance = 0) {
        float v = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(pvtc_convert_raw_to_float(&s, 1u << instance, raw, &v), PVTC_OK);
        return v;
    }
};

TEST(FactorTable, RowsBySignature) {
    // Columns follow the table's row order. The type column also indexes the two function arrays
    // below, so type 0 rows must carry the TS pair, 1 the PD pair, 2 the VM pair and 3 the DTS
    // pair.
    const uint32_t expected[16][4] = {
        // type, signature, multiplier, budget
        {0, 0xBB06, 64, 2000}, {0, 0xBB27, 20, 2000}, {0, 0xBB47, 20, 2000}, {2, 0xBC03, 5, 6000},
        {2, 0xBC14, 5, 6000},  {1, 0xBA25, 5, 1000},  {3, 0xBD11, 10, 1000}, {3, 0xBD01, 10, 1000},
        {3, 0xBD51, 10, 1000}, {2, 0xBC24, 5, 6000},  {3, 0xBD71, 10, 1000}, {3, 0xBD61, 10, 1000},
        {1, 0xBA06, 5, 1000},  {0, 0xBB67, 20, 2000}, {0, 0xBB57, 20, 2000}, {1, 0xBA04, 5, 1000},
    };
    const pvtc_raw_to_float_fn to_float[4] = {
        _pvtc_equation_ts_raw_to_float, _pvtc_equation_pd_raw_to_float,
        _pvtc_equation_vm_raw_to_float, _pvtc_equation_dts_raw_to_float};
    const pvtc_float_to_raw_fn to_raw[4] = {
        _pvtc_equation_ts_float_to_raw, _pvtc_equation_pd_float_to_raw,
        _pvtc_equation_vm_float_to_raw, _pvtc_equation_dts_float_to_raw};
    // Each row's equation pair must match its type, PD rows must share the default counter table,
    // and DTS rows must be version 1.
    for (int r = 0; r < 16; ++r) {
        const pvtc_factor_t &f = __pvtc_factors[r];
        EXPECT_EQ(f.type, expected[r][0]) << r;
        EXPECT_EQ(f.signature, expected[r][1]) << r;
        EXPECT_EQ(f.eq.reg5_multiplier, expected[r][2]) << r;
        EXPECT_EQ(f.eq.wait_budget, expected[r][3]) << r;
        EXPECT_EQ(f.eq.raw_to_float, to_float[f.type]) << r;
        EXPECT_EQ(f.eq.float_to_raw, to_raw[f.type]) << r;
        if (f.type == PVTC_SENSOR_PD) {
            EXPECT_EQ(f.eq.p.pd.counter, pvtc_default_pd_counter_params);
        }
        if (f.type == PVTC_SENSOR_DTS) {
            EXPECT_EQ(f.eq.p.dts.version, 1);
        }
    }
    // These are spot checks of per-type parameters. Row 14 supplies the TS block that the worked
    // values and the handle tests below rely on.
    EXPECT_EQ(__pvtc_factors[14].eq.p.ts.a, -320.165f);
    EXPECT_EQ(__pvtc_factors[14].eq.p.ts.b, 689.37f);
    EXPECT_EQ(__pvtc_factors[0].eq.p.ts.resolution, 8);
    EXPECT_EQ(__pvtc_factors[9].eq.p.vm.resolution, 14);
    EXPECT_EQ(__pvtc_factors[7].eq.p.dts.reg6, 0xC3);
    // The default counter table is read as 32 entries, one per selection 0 to 31, and a plus s
    // must be zero in each.
    for (const auto &e : std::vector<pvtc_pd_counter_param_t>(
             pvtc_default_pd_counter_params, pvtc_default_pd_counter_params + 32)) {
        EXPECT_EQ(e.a + e.s, 0);
    }
}

// One conversion case. first_kind picks the group layout passed to Open, row picks the factor row,
// and value is the float expected from raw.
struct WorkedValue {
    uint32_t first_kind;
    uint32_t type;
    int row;
    uint32_t raw;
    float value;
};

TEST_F(Conversions, WorkedValues) {
    const WorkedValue cases[] = {
        {0, PVTC_SENSOR_TS, 14, 2051, 24.940735f},   {0, PVTC_SENSOR_TS, 14, 1725, -29.926117f},
        {0, PVTC_SENSOR_TS, 14, 2735, 140.06015f},   {0, PVTC_SENSOR_TS, 0, 2051, 214.01956f},
        {0, PVTC_SENSOR_VM, 9, 8192, 0.567948f},     {1, PVTC_SENSOR_DTS, 6, 2008, 20.381256f},
        {0, PVTC_SENSOR_PD, 12, 2820, 1.8193548e9f},
    };
    // Each case resets and reopens so that its own layout applies. The PD case runs at
    // Configured's default selection 1 and 5,000,000, giving 2820 × 4 × 5,000,000 / 31 ≈
    // 1.8193548e9.
    for (const auto &c : cases) {
        Reset();
        ASSERT_EQ(Open(IpConfig(8, 24, 8), 0, c.first_kind), PVTC_OK);
        pvtc_sensors_t s = Configured(c.type, c.row);
        EXPECT_FLOAT_EQ(ToFloat(s, c.raw), c.value) << "row " << c.row << " raw " << c.raw;
    }
    // After the loop the controller is opened once more, with Open's defaults, for checks that
    // need a tolerance or the inverse direction.
    ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK);
    pvtc_sensors_t vm = Configured(PVTC_SENSOR_VM, 9);
    // Code 2731 on row 9 lands just below zero, so an absolute tolerance replaces a relative float
    // comparison.
    EXPECT_NEAR(ToFloat(vm, 2731), -0.0000173f, 0.0000005f);

    pvtc_sensors_t ts = Configured(PVTC_SENSOR_TS, 14);
    uint32_t raw = 0;
    // This is the inverse of the first worked case: 24.94 goes back to code 2051 on instance 3,
    // chosen by mask bit 3.
    ASSERT_EQ(pvtc_convert_float_to_raw(&ts, 1u << 3, &raw, 24.94f), PVTC_OK);
    EXPECT_EQ(raw, 2051u);
}

// Raw -> value -> raw gives the code back for every 16-bit code where the inverse rounds to
// the nearest code (TS and DTS).
TEST_F(Conversions, RoundTripsOverAllCodes) {
    struct Rows {
        uint32_t first_kind, type;
        std::vector<int> rows;
    };
    // The TS rows of layout 0 and the DTS rows of layout 1 are each run over the whole 16-bit code
    // range.
    for (const Rows &r : {Rows{0, PVTC_SENSOR_TS, {0, 1, 2, 13, 14}},
                          Rows{1, PVTC_SENSOR_DTS, {6, 7, 8, 10, 11}}}) {
        Reset();
        ASSERT_EQ(Open(IpConfig(8, 24, 8), 0, r.first_kind), PVTC_OK);
        for (int row : r.rows) {
            pvtc_sensors_t s = Configured(r.type, row);
            // DTS has coefficient sets 0 and 1, and both must round-trip. The set is changed on
            // instance 0, the instance that mask 1 selects.
            for (uint8_t set = 0; set < (r.type == PVTC_SENSOR_DTS ? 2 : 1); ++set) {
                if (r.type == PVTC_SENSOR_DTS) s.group->eq[0].p.dts.coeff_set = set;
                int mismatches = 0;
                // code is 32-bit, so the loop can pass 0xFFFF and end.
                for (uint32_t code = 0; code <= 0xFFFF; ++code) {
                    float v = 0;
                    uint32_t back = 0;
                    ASSERT_EQ(pvtc_convert_raw_to_float(&s, 1, code, &v), PVTC_OK);
                    ASSERT_EQ(pvtc_convert_float_to_raw(&s, 1, &back, v), PVTC_OK);
                    // Only the first three mismatches are reported one by one, but the count check
                    // below fails on any mismatch.
                    if (back != code && ++mismatches < 4) {
                        ADD_FAILURE() << "row " << row << " set " << int(set) << " code " << code
                                      << " -> " << v << " -> " << back;
                    }
                }
                EXPECT_EQ(mismatches, 0) << "row " << row;
            }
        }
    }
}

// The VM and PD inverses truncate instead of rounding, so a code comes back as itself or as the
// code below it, never further off.
TEST(Equations, TruncatingInversesStayWithinOneCode) {
    // Rows 3, 4 and 9 are VM blocks. The PD block of row 12 is added twice, at selections 1 and
    // 24, both at 5,000,000.
    std::vector<pvtc_equation_t> blocks = {__pvtc_factors[3].eq, __pvtc_factors[4].eq,
                                           __pvtc_factors[9].eq};
    for (uint8_t m : {1, 24}) {
        pvtc_equation_t pd = __pvtc_factors[12].eq;
        pd.p.pd.selection = m;
        pd.p.pd.frequency = 5000000;
        blocks.push_back(pd);
    }
    for (size_t k = 0; k < blocks.size(); ++k) {
        const pvtc_equation_t &b = blocks[k];
        int exact = 0;
        // Codes start at 1 so that code − 1 is never negative.
        for (int32_t code = 1; code <= 0xFFFF; ++code) {
            float v = 0;
            int32_t back = 0;
            ASSERT_EQ(b.raw_to_float(&b, code, &v), PVTC_OK);
            ASSERT_EQ(b.float_to_raw(&b, &back, v), PVTC_OK);
            ASSERT_TRUE(back == code || back == code - 1) << "block " << k << " code " << code;
            exact += back == code;
        }
        // Truncation may drop a code, but more than half the codes must come back exact, so a
        // constant one-code bias does not pass.
        EXPECT_GT(exact, 0xFFFF / 2) << "block " << k;
    }
}

TEST_F(Conversions, ConvertChecks) {
    ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK);
    pvtc_sensors_t s = Configured(PVTC_SENSOR_TS, 14);
    // The handle holds only instances 2 and 3, so a mask must name exactly one of them.
    s.mask = 0x0C;  // instances 2 and 3
    float v = 0;
    uint32_t raw = 0;
    // A missing handle is a group error. A mask that is zero, has two bits, or names an instance
    // outside the handle is a parameter error, and so is a missing output in either direction.
    EXPECT_EQ(pvtc_convert_raw_to_float(nullptr, 4, 0, &v), PVTC_E_INVALID_GROUP);
    EXPECT_EQ(pvtc_convert_raw_to_float(&s, 0x0C, 0, &v), PVTC_E_INVALID_PARAM);  // two bits
    EXPECT_EQ(pvtc_convert_raw_to_float(&s, 0x01, 0, &v), PVTC_E_INVALID_PARAM);  // not held
    EXPECT_EQ(pvtc_convert_raw_to_float(&s, 0, 0, &v), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(pvtc_convert_raw_to_float(&s, 0x04, 0, nullptr), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(pvtc_convert_float_to_raw(&s, 0x04, nullptr, 1.0f), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(pvtc_convert_raw_to_float(&s, 0x04, 2051, &v), PVTC_OK);

    pvtc_sensors_t bad = s;
    bad.group = nullptr;
    EXPECT_EQ(pvtc_convert_raw_to_float(&bad, 4, 0, &v), PVTC_E_INVALID_GROUP);
    bad = s;
    bad.type = 4;
    EXPECT_EQ(pvtc_convert_raw_to_float(&bad, 4, 0, &v), PVTC_E_SENSOR_TYPE);
    bad = s;
    bad.factor = nullptr;  // opened, never configured
    bad.state = PVTC_STATE_OPENED;
    // A missing factor is a configuration error in both directions, and it is checked before the
    // state. With the factor restored and the handle still only opened, the result becomes a state
    // error.
    EXPECT_EQ(pvtc_convert_raw_to_float(&bad, 4, 0, &v), PVTC_EBADCONF);
    EXPECT_EQ(pvtc_convert_float_to_raw(&bad, 4, &raw, 0), PVTC_EBADCONF);
    bad.factor = s.factor;
    EXPECT_EQ(pvtc_convert_raw_to_float(&bad, 4, 0, &v), PVTC_E_INVALID_STATE);

    // An instance block's own function comes first; a block without one takes the row's; a
    // row without one has nothing to call.
    pvtc_factor_t row = __pvtc_factors[14];
    // A local copy of row 14, so that clearing its functions below leaves the shared table
    // untouched.
    s.factor = &row;
    // Instance 2 gets the DTS function with coefficient set 7. The parameter error that follows
    // shows that the instance's own function ran, not the row's TS one.
    s.group->eq[2].raw_to_float = _pvtc_equation_dts_raw_to_float;
    s.group->eq[2].p.dts.coeff_set = 7;
    EXPECT_EQ(pvtc_convert_raw_to_float(&s, 0x04, 0, &v), PVTC_E_INVALID_PARAM);
    // Instance 3 has no functions of its own and falls back to the row, giving the same 24.940735
    // as the worked case.
    s.group->eq[3].raw_to_float = nullptr;
    s.group->eq[3].float_to_raw = nullptr;
    EXPECT_EQ(pvtc_convert_raw_to_float(&s, 0x08, 2051, &v), PVTC_OK);
    EXPECT_FLOAT_EQ(v, 24.940735f);
    row.eq.raw_to_float = nullptr;
    row.eq.float_to_raw = nullptr;
    EXPECT_EQ(pvtc_convert_raw_to_float(&s, 0x08, 2051, &v), PVTC_E_NO_IMPLEMENTED);
    EXPECT_EQ(pvtc_convert_float_to_raw(&s, 0x08, &raw, 1.0f), PVTC_E_NO_IMPLEMENTED);
}

// Caller-supplied value-to-raw functions: one that stores and then fails, one that succeeds
// without storing.
int StoreThenFail(const pvtc_equation_t *, int32_t *raw, float) {
    *raw = -77;
    // A distinctive status, so the test can see that the handle call returns it unchanged.
    return -5;
}
int SucceedWithoutStoring(const pvtc_equation_t *, int32_t *, float) { return PVTC_OK; }

TEST_F(Conversions, BlockFunctionWritesTheCallersCode) {
    ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK);
    pvtc_sensors_t s = Configured(PVTC_SENSOR_TS, 14);
    uint32_t raw = 12345;
    s.group->eq[1].float_to_raw = StoreThenFail;
    // The handle call returns the block function's own status, and the caller's code still
    // receives what the function stored, even on failure.
    EXPECT_EQ(pvtc_convert_float_to_raw(&s, 1u << 1, &raw, 1.0f), -5);
    EXPECT_EQ(raw, static_cast<uint32_t>(-77));
    raw = 12345;
    s.group->eq[1].float_to_raw = SucceedWithoutStoring;
    // A function that reports success without storing leaves the caller's earlier value in place.
    EXPECT_EQ(pvtc_convert_float_to_raw(&s, 1u << 1, &raw, 1.0f), PVTC_OK);
    EXPECT_EQ(raw, 12345u);
}

TEST(Equations, DtsCoefficientSetOutOfRange) {
    pvtc_equation_t b = __pvtc_factors[6].eq;
    // Only coefficient sets 0 and 1 exist. Set 2 is rejected in both directions, and before the
    // output is used, since the null-output call gets the same parameter error.
    b.p.dts.coeff_set = 2;
    float v = 0;
    int32_t raw = 0;
    EXPECT_EQ(_pvtc_equation_dts_raw_to_float(&b, 2008, &v), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(_pvtc_equation_dts_raw_to_float(&b, 2008, nullptr), PVTC_E_INVALID_PARAM);
    EXPECT_EQ(_pvtc_equation_dts_float_to_raw(&b, &raw, 20.0f), PVTC_E_INVALID_PARAM);
    b.p.dts.coeff_set = 1;
    // With set 1, code 2008 gives 2008 × 490.9 / 4096 − 135.24 ≈ 105.42, against 20.381256 from
    // row 6's own block in the worked values.
    EXPECT_EQ(_pvtc_equation_dts_raw_to_float(&b, 2008, &v), PVTC_OK);
    EXPECT_NEAR(v, 2008.0 * 490.9 / 4096.0 - 135.24, 1e-3);  // set 1 takes A1 and B1
    // Outputs may be absent: nothing is stored.
    EXPECT_EQ(_pvtc_equation_ts_raw_to_float(&__pvtc_factors[14].eq, 2051, nullptr), PVTC_OK);
    EXPECT_EQ(_pvtc_equation_ts_float_to_raw(&__pvtc_factors[14].eq, nullptr, 24.94f), PVTC_OK);
}

struct ToRawCase {
    int row;
    float value;
    int status;
    int32_t raw;  // when status is 0
};

TEST(Equations, InverseOfValuesWithoutACode) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN has no code and is rejected without touching the output. Infinities and far-out values
    // saturate to the int32 limits, for the TS (14), VM (9) and DTS (6) rows alike.
    const ToRawCase cases[] = {
        {14, nan, PVTC_EINVAL, 0},        {14, inf, PVTC_OK, INT32_MAX},
        {14, -inf, PVTC_OK, INT32_MIN},   {14, 1e30f, PVTC_OK, INT32_MAX},
        {14, -1e30f, PVTC_OK, INT32_MIN}, {9, nan, PVTC_EINVAL, 0},
        {9, inf, PVTC_OK, INT32_MAX},     {9, -1e30f, PVTC_OK, INT32_MIN},
        {6, nan, PVTC_EINVAL, 0},         {6, -inf, PVTC_OK, INT32_MIN},
        {6, 1e12f, PVTC_OK, INT32_MAX},
    };
    for (const auto &c : cases) {
        const pvtc_equation_t &b = __pvtc_factors[c.row].eq;
        // 12345 is a sentinel that a rejected value must leave in place.
        int32_t raw = 12345;
        EXPECT_EQ(b.float_to_raw(&b, &raw, c.value), c.status) << c.row << " " << c.value;
        EXPECT_EQ(raw, c.status == PVTC_OK ? c.raw : 12345) << c.row << " " << c.value;
    }
}

TEST(Equations, ExtremeCodesStayDefined) {
    // Codes far outside the sensors' range must not overflow inside the equations.
    for (int row : {0, 9, 6, 14}) {
        const pvtc_equation_t &b = __pvtc_factors[row].eq;
        for (int32_t raw : {INT32_MAX, INT32_MIN, -1, 0}) {
            float v = 0;
            // Each equation takes any int32 code, negative ones included, and returns a finite
            // value.
            EXPECT_EQ(b.raw_to_float(&b, raw, &v), PVTC_OK);
            EXPECT_TRUE(std::isfinite(v)) << row << " " << raw;
        }
    }
    pvtc_equation_t vm = __pvtc_factors[9].eq;
    float v = 0;
    ASSERT_EQ(_pvtc_equation_vm_raw_to_float(&vm, INT32_MAX, &v), PVTC_OK);
    EXPECT_GT(v, 0.0f);        // 6 x N kept whole, not wrapped negative
    vm.p.vm.resolution = 200;  // no shift of 200 bits
    EXPECT_EQ(_pvtc_equation_vm_raw_to_float(&vm, 8192, &v), PVTC_OK);
    // (3 − 1) × 1.42 / 5 = 0.568, close to the 0.567948 that row 9 gives for the same code at
    // resolution 14.
    EXPECT_FLOAT_EQ(v, (3.0f - 1.0f) * (1.42f / 5.0f));
}

// entry is placed in the selection's slot of a fresh table. value is both the expected result and
// the input to the inverse.
struct PdCase {
    uint8_t selection;
    pvtc_pd_counter_param_t entry;
    int32_t raw;
    int status;
    float value;
};

TEST(Equations, PdCounterParameters) {
    // Selections 0, 32 and 255 convert to zero with success. Counter parameters too wide for the
    // register are a configuration error in both directions.
    const PdCase cases[] = {
        {1, {0, 0}, 2820, PVTC_OK, 1.8193548e9f},          // k 4, pre 1, den 31
        {24, {0, 0}, 2820, PVTC_OK, 2820.0f * 5e6f / 31},  // k 1
        {31, {3, 3}, 100, PVTC_OK, 100.0f * 16 * 5e6f / 255},
        {2, {1, 1}, 100, PVTC_OK, 400.0f * 4 * 5e6f / 63},
        {2, {2, 2}, 100, PVTC_OK, 400.0f * 8 * 5e6f / 127},
        {0, {0, 0}, 2820, PVTC_OK, 0.0f},  // no counter selected
        {32, {0, 0}, 2820, PVTC_OK, 0.0f},
        {255, {0, 0}, 2820, PVTC_OK, 0.0f},
        {1, {4, 0}, 2820, PVTC_EBADCONF, 0.0f},  // a beyond the register's two bits
        {1, {0, 4}, 2820, PVTC_EBADCONF, 0.0f},
        {1, {0, 200}, 2820, PVTC_EBADCONF, 0.0f},
    };
    for (const auto &c : cases) {
        pvtc_pd_counter_param_t table[32] = {};
        // Selections past the table's end get no entry, so the out-of-range cases never write
        // beyond the 32 slots.
        if (c.selection < 32) table[c.selection] = c.entry;
        pvtc_equation_t b = __pvtc_factors[12].eq;
        b.p.pd.counter = table;
        b.p.pd.selection = c.selection;
        b.p.pd.frequency = 5000000;
        float v = -1;
        EXPECT_EQ(_pvtc_equation_pd_raw_to_float(&b, c.raw, &v), c.status) << int(c.selection);
        if (c.status == PVTC_OK) {
            EXPECT_FLOAT_EQ(v, c.value) << int(c.selection);
        }
        int32_t raw = -1;
        EXPECT_EQ(_pvtc_equation_pd_float_to_raw(&b, &raw, c.value), c.status);
        // The inverse truncates, so a non-zero value may come back one code low. A zero value must
        // give code 0.
        if (c.status == PVTC_OK && c.value != 0.0f) {
            EXPECT_NEAR(raw, c.raw, 1) << int(c.selection);
        }
        if (c.status == PVTC_OK && c.value == 0.0f) {
            EXPECT_EQ(raw, 0);
        }
    }

    // A block that selects a counter must name its table.
    pvtc_equation_t b = __pvtc_factors[12].eq;
    b.p.pd.counter = nullptr;
    b.p.pd.selection = 1;
    float v = 0;
    int32_t raw = 0;
    EXPECT_EQ(_pvtc_equation_pd_raw_to_float(&b, 1, &v), PVTC_EBADCONF);
    EXPECT_EQ(_pvtc_equation_pd_float_to_raw(&b, &raw, 1.0f), PVTC_EBADCONF);

    // The product is 32-bit and wraps the way the counter does, without undefined behaviour.
    b = __pvtc_factors[12].eq;
    b.p.pd.selection = 1;
    b.p.pd.frequency = 1;
    EXPECT_EQ(_pvtc_equation_pd_raw_to_float(&b, 0x40000000, &v), PVTC_OK);
    EXPECT_EQ(v, 0.0f);  // 2^30 x 4 wraps to 0 in 32 bits
    // A zero frequency has no inverse.
    b.p.pd.frequency = 0;
    // A non-zero value over a zero frequency saturates to INT32_MAX. Zero over zero has no answer
    // and is rejected.
    EXPECT_EQ(_pvtc_equation_pd_float_to_raw(&b, &raw, 1.0f), PVTC_OK);
    EXPECT_EQ(raw, INT32_MAX);
    EXPECT_EQ(_pvtc_equation_pd_float_to_raw(&b, &raw, 0.0f), PVTC_EINVAL);
}

// Transports that record the test value they are handed.
struct TestValueLog {
    // Counts calls across records, so a test can prove the transport was never reached.
    int calls = 0;
    uint32_t type = 0, group = 0, raw = 0;
    uint8_t instance = 0, channel = 0;
    uint16_t fault = 0;
    float value = 0;
};
// The transport entries are plain functions, so the record lives in a global that tests clear
// before each checked call.
TestValueLog g_test_value;

int RecordRaw(pvtc_t *, uint32_t type, uint32_t group, uint8_t instance, uint8_t channel,
              uint32_t raw, uint16_t fault) {
    // The fields go in declaration order: calls, type, group, raw, instance, channel, fault,
    // value. The raw entry stores no float.
    g_test_value = {g_test_value.calls + 1, type, group, raw, instance, channel, fault, 0};
    // The distinct returns, 7 here and 9 from RecordFloat, show which entry ran and that its
    // status reaches the caller.
    return 7;
}
int RecordFloat(pvtc_t *, uint32_t type, uint32_t group, uint8_t instance, uint8_t channel,
                uint16_t fault, float value) {
    g_test_value = {g_test_value.calls + 1, type, group, 0, instance, channel, fault, value};
    return 9;
}

TEST_F(Conversions, TestValuePath) {
    // The handle is opened on a local copy of the direct transport, so test-value entries can be
    // installed on it later without touching the shared one.
    pvtc_transport_t t = __pvtc_direct_transport;
    cfg.transport = &t;
    ASSERT_EQ(Open(IpConfig(8, 24, 8)), PVTC_OK);
    pvtc_sensors_t ts = Configured(PVTC_SENSOR_TS, 14);
    pvtc_sensors_t vm = Configured(PVTC_SENSOR_VM, 9);

    // With neither test-value entry installed, the call reports that it is not implemented.
    EXPECT_EQ(pvtc_set_sensor_test_value(&ts, 0, 0, 0, 24.94f), PVTC_E_NO_IMPLEMENTED);

    t.set_test_value = RecordFloat;
    g_test_value = {};
    // The float entry receives instance, channel, fault and value unchanged, and its own status is
    // returned.
    EXPECT_EQ(pvtc_set_sensor_test_value(&vm, 5, 3, 0x3C0, 0.5f), 9);
    EXPECT_EQ(g_test_value.calls, 1);
    EXPECT_EQ(g_test_value.type, uint32_t{PVTC_SENSOR_VM});
    EXPECT_EQ(g_test_value.group, 2u);  // third group of the handle
    EXPECT_EQ(g_test_value.instance, 5);
    EXPECT_EQ(g_test_value.channel, 3);
    EXPECT_EQ(g_test_value.fault, 0x3C0);
    EXPECT_EQ(g_test_value.value, 0.5f);

    // The raw entry is preferred, with the value converted by the instance's equation.
    t.set_test_value_raw = RecordRaw;
    g_test_value = {};
    // Instance 4's TS block maps 24.94 to 2051, the same as the inverse in WorkedValues.
    EXPECT_EQ(pvtc_set_sensor_test_value(&ts, 4, 0, 1, 24.94f), 7);
    EXPECT_EQ(g_test_value.raw, 2051u);
    EXPECT_EQ(g_test_value.group, 0u);
    EXPECT_EQ(g_test_value.instance, 4);
    EXPECT_EQ(g_test_value.fault, 1);

    // Failures, in the order they are checked; none reaches the transport.
    g_test_value = {};
    EXPECT_EQ(pvtc_set_sensor_test_value(nullptr, 0, 0, 0, 1), PVTC_EINVAL);
    pvtc_sensors_t bad = ts;
    bad.pvtc = nullptr;
    EXPECT_EQ(pvtc_set_sensor_test_value(&bad, 0, 0, 0, 1), PVTC_EINVAL);
    bad = ts;
    bad.group = nullptr;
    EXPECT_EQ(pvtc_set_sensor_test_value(&bad, 0, 0, 0, 1), PVTC_E_INVALID_GROUP);
    bad = ts;
    bad.state = PVTC_STATE_OPENED;
    EXPECT_EQ(pvtc_set_sensor_test_value(&bad, 0, 0, 0, 1), PVTC_E_INVALID_STATE);
    // A copy with identical contents is still rejected: matching contents do not make it one of
    // the handle's groups.
    pvtc_group_t stray = *ts.group;
    bad = ts;
    bad.group = &stray;
    EXPECT_EQ(pvtc_set_sensor_test_value(&bad, 0, 0, 0, 1), PVTC_E_INVALID_GROUP);
    EXPECT_EQ(pvtc_set_sensor_test_value(&ts, 8, 0, 0, 1), PVTC_E_INVALID_PARAM);    // not held
    EXPECT_EQ(pvtc_set_sensor_test_value(&ts, 200, 0, 0, 1), PVTC_E_INVALID_PARAM);  // no shift
    EXPECT_EQ(pvtc_set_sensor_test_value(&ts, 0, 0, 0, std::nanf("")), PVTC_EINVAL);
    EXPECT_EQ(g_test_value.calls, 0);
    // With no transport at all the result is not implemented, rather than an argument error.
    h.cfg.transport = nullptr;
    EXPECT_EQ(pvtc_set_sensor_test_value(&ts, 0, 0, 0, 1), PVTC_E_NO_IMPLEMENTED);
}

}  // namespace
