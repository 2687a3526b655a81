// Raw-to-value conversions per second for each sensor type: through the driver's
// pvtc_convert_raw_to_float, through the bare equation function, and as a bare loop of the
// same formula written inline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "pvtc.h"

namespace {

// Page-aligned 16 KiB of plain memory that stands in for a controller's register window.
struct Window {
    alignas(4096) uint8_t bytes[16384];
};

// A memory-mapped controller over plain memory with every sensor type present, and one sensor
// per type holding instance 0 with its factor row's block, as configuration leaves it.
struct Fixture {
    // Two windows, one per controller: h1 opens with first_kind 0 and holds TS, PD and VM; h2
    // opens with first_kind 1 and supplies DTS.
    std::unique_ptr<Window> ts_pd_vm = std::make_unique<Window>();
    std::unique_ptr<Window> pd_vm_dts = std::make_unique<Window>();
    pvtc_t h1{}, h2{};
    pvtc_sensors_t s[4]{};

    Fixture() {
        Open(h1, *ts_pd_vm, 0);
        Open(h2, *pd_vm_dts, 1);
        Take(s[PVTC_SENSOR_TS], h1, PVTC_SENSOR_TS, 14);
        Take(s[PVTC_SENSOR_PD], h1, PVTC_SENSOR_PD, 12);
        Take(s[PVTC_SENSOR_VM], h1, PVTC_SENSOR_VM, 9);
        Take(s[PVTC_SENSOR_DTS], h2, PVTC_SENSOR_DTS, 6);
    }
    static void Open(pvtc_t &h, Window &w, uint32_t first_kind) {
        std::memset(w.bytes, 0, sizeof w.bytes);
        // Packs 8, 24 and 8 into bytes 0, 1 and 2, giving 0x081808; it is copied to offset 4 in
        // host byte order before pvtc_open reads the window.
        const uint32_t ipcfg = 8u | (24u << 8) | (8u << 16);
        std::memcpy(w.bytes + 4, &ipcfg, 4);
        pvtc_config_t cfg = __pvtc_config_direct_ts;
        cfg.first_kind = first_kind;
        cfg.base = w.bytes;
        // Aborts, since no benchmark can run without an opened controller.
        if (pvtc_open(&h, &cfg, nullptr) != PVTC_OK) std::abort();
    }
    // Fills the sensor by hand instead of opening and configuring it, and copies the factor row's
    // equation into the group's eq[0], which every conversion reads.
    static void Take(pvtc_sensors_t &s, pvtc_t &h, uint32_t type, int row) {
        s.type = type;
        s.pvtc = &h;
        s.group = h.group_ref[type];
        s.mask = 1;
        s.state = PVTC_STATE_CONFIGURED;
        s.factor = &__pvtc_factors[row];
        s.group->eq[0] = __pvtc_factors[row].eq;
        if (type == PVTC_SENSOR_PD) {
            s.group->eq[0].p.pd.selection = 1;
            // PD's formula scales by this frequency, so Bare uses the same 5000000.
            s.group->eq[0].p.pd.frequency = 5000000;
        }
    }
};

// Built once on first use and shared by Driver, Equation and Bare, so all three convert with the
// same constants.
Fixture &F() {
    static Fixture f;
    return f;
}

void Driver(benchmark::State &state) {
    pvtc_sensors_t *s = &F().s[state.range(0)];
    uint32_t raw = 0;
    for (auto _ : state) {
        float v;
        pvtc_convert_raw_to_float(s, 1, raw, &v);
        benchmark::DoNotOptimize(v);
        // The mask keeps raw within 0..4095, and 4095 + 1 wraps to 0, so each call gets a new
        // input the compiler cannot fold.
        raw = (raw + 1) & 0xFFF;
    }
    state.SetItemsProcessed(state.iterations());
}

void Equation(benchmark::State &state) {
    const pvtc_equation_t *b = &F().s[state.range(0)].group->eq[0];
    // Loaded once outside the loop, so this measures the indirect call without the driver's
    // dispatch.
    const pvtc_raw_to_float_fn fn = b->raw_to_float;
    int32_t raw = 0;
    for (auto _ : state) {
        float v;
        fn(b, raw, &v);
        benchmark::DoNotOptimize(v);
        raw = (raw + 1) & 0xFFF;
    }
    state.SetItemsProcessed(state.iterations());
}

// The formulas inline, with the same constants and rounding order.
void Bare(benchmark::State &state) {
    const int type = static_cast<int>(state.range(0));
    const pvtc_equation_t b = F().s[type].group->eq[0];
    int32_t raw = 0;
    for (auto _ : state) {
        float v;
        switch (type) {
            case PVTC_SENSOR_TS:
                v = ((static_cast<float>(raw) - 0.5f) * b.p.ts.b) * (1.0f / 4096.0f) + b.p.ts.a;
                break;
            case PVTC_SENSOR_PD:
                // Example: raw 10 gives 40 × 5000000 / 31 ≈ 6451612.9.
                v = (static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(raw) * 4u)) *
                     static_cast<float>(b.p.pd.frequency)) /
                    31.0f;
                break;
            case PVTC_SENSOR_VM: {
                const float t =
                    static_cast<float>(6 * static_cast<int64_t>(raw)) * (1.0f / 16384.0f);
                // The offset is subtracted in double and the result narrowed to float.
                const float u = static_cast<float>(static_cast<double>(t) - 3.0 / 16384.0);
                v = (u - 1.0f) * ((b.p.vm.vref + b.p.vm.vref) / 5.0f);
                break;
            }
            // The only type left is DTS.
            default:
                v = (static_cast<float>(raw) * b.p.dts.b0) * (1.0f / 4096.0f) + b.p.dts.a0;
                break;
        }
        benchmark::DoNotOptimize(v);
        raw = (raw + 1) & 0xFFF;
    }
    state.SetItemsProcessed(state.iterations());
}

void Types(benchmark::internal::Benchmark *b) {
    b->ArgName("type");
    // Depends on the sensor type constants from TS to DTS being consecutive, which gives one run
    // for each index of s.
    for (int t = PVTC_SENSOR_TS; t <= PVTC_SENSOR_DTS; ++t) b->Arg(t);
}

BENCHMARK(Driver)->Apply(Types);
BENCHMARK(Equation)->Apply(Types);
BENCHMARK(Bare)->Apply(Types);

}  // namespace

BENCHMARK_MAIN();
