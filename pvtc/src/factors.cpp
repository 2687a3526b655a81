// Factor table: equation blocks of the known sensor signatures, and the default PD counter
// parameters. Constant-initialised (no code runs at load time).
#include "pvtc_internal.h"

namespace {

// Every row builder is constexpr so that the constinit table below can be filled at compile time.
// A TS row keeps its a, b and resolution for the TS equations, takes its register-5 multiplier
// from the caller, and always gets a wait budget of 2000.
constexpr pvtc_factor_t Ts(uint32_t signature, float a, float b, uint8_t resolution,
                           uint32_t multiplier) {
    pvtc_factor_t r{};
    r.type = PVTC_SENSOR_TS;
    r.signature = signature;
    r.eq.p.ts.a = a;
    r.eq.p.ts.b = b;
    r.eq.p.ts.resolution = resolution;
    r.eq.reg5_multiplier = multiplier;
    r.eq.wait_budget = 2000;
    r.eq.raw_to_float = _pvtc_equation_ts_raw_to_float;
    r.eq.float_to_raw = _pvtc_equation_ts_float_to_raw;
    return r;
}

// A VM row stores vref, c1, c2 and resolution in that member order, with a fixed multiplier of 5
// and a wait budget of 6000.
constexpr pvtc_factor_t Vm(uint32_t signature, float vref, float c1, float c2, uint8_t resolution) {
    pvtc_factor_t r{};
    r.type = PVTC_SENSOR_VM;
    r.signature = signature;
    r.eq.p.vm = {vref, c1, c2, resolution};
    r.eq.reg5_multiplier = 5;
    r.eq.wait_budget = 6000;
    r.eq.raw_to_float = _pvtc_equation_vm_raw_to_float;
    r.eq.float_to_raw = _pvtc_equation_vm_float_to_raw;
    return r;
}

// A PD row carries only its signature. Every numeric PD field is 0 and the counter table is the
// shared default, so PdCounterTerms finds selection 0 and k = 0, and both conversions give 0 until
// a selection is set.
constexpr pvtc_factor_t Pd(uint32_t signature) {
    pvtc_factor_t r{};
    r.type = PVTC_SENSOR_PD;
    r.signature = signature;
    r.eq.p.pd = {0, 0, 0, 0, pvtc_default_pd_counter_params, 0};
    r.eq.reg5_multiplier = 5;
    r.eq.wait_budget = 1000;
    r.eq.raw_to_float = _pvtc_equation_pd_raw_to_float;
    r.eq.float_to_raw = _pvtc_equation_pd_float_to_raw;
    return r;
}

// The arguments fill the dts block in member order after its leading 1, so coefficient set 0
// converts with a0 and b0 and set 1 with a1 and b1; the multiplier is 10 and the budget is 1000.
constexpr pvtc_factor_t Dts(uint32_t signature, float a0, float a1, float b0, float b1,
                            uint8_t reg6) {
    pvtc_factor_t r{};
    r.type = PVTC_SENSOR_DTS;
    r.signature = signature;
    r.eq.p.dts = {1, a0, a1, b0, b1, 0, 0, reg6, 0, 0};
    r.eq.reg5_multiplier = 10;
    r.eq.wait_budget = 1000;
    r.eq.raw_to_float = _pvtc_equation_dts_raw_to_float;
    r.eq.float_to_raw = _pvtc_equation_dts_float_to_raw;
    return r;
}

}  // namespace

extern "C" {

// Value-initialised, so every counter entry is all zero; each PD row points here.
constinit const pvtc_pd_counter_param_t pvtc_default_pd_counter_params[PVTC_PD_COUNTER_ENTRIES] =
    {};

// constinit makes the build fail unless every row is computed at compile time.
constinit const pvtc_factor_t __pvtc_factors[PVTC_FACTOR_ROWS] = {
    Ts(0xBB06, 83.09f, 262.5f, 8, 64),
    Ts(0xBB27, -334.8f, 708.9f, 12, 20),
    Ts(0xBB47, -298.827f, 622.0f, 12, 20),
    Vm(0xBC03, 1.2207f, 1.0f, 1.46f, 12),
    Vm(0xBC14, 0.7067f, 1.0f, 1.685f, 12),
    Pd(0xBA25),
    Dts(0xBD11, -294.31f, -135.24f, 641.92f, 490.9f, 0xC0),
    Dts(0xBD01, -335.9f, -142.93f, 727.49f, 575.18f, 0xC3),
    Dts(0xBD51, -283.0f, -141.2f, 698.9f, 565.6f, 0xC0),
    Vm(0xBC24, 0.71f, 0.0f, 0.0f, 14),
    Dts(0xBD71, -315.16f, -186.44f, 652.99f, 542.84f, 0xC0),
    Dts(0xBD61, -328.18f, -144.45f, 720.5f, 572.74f, 0xC3),
    Pd(0xBA06),
    Ts(0xBB67, -336.365f, 655.11f, 12, 20),
    Ts(0xBB57, -320.165f, 689.37f, 12, 20),
    Pd(0xBA04),
};

}  // extern "C"
