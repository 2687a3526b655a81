// One probe-pvtc window (the phase-1 sample: every group run once and all 160 values read and
// converted) against its floor: the driver calls that window makes (its register accesses and
// waits, counted and recorded through the counting test transport over a second simulated
// controller) replayed straight on the simulator's transport, with no driver around them. The
// ratio of the two is printed after the table.
//
// Also measured: as many bare register reads as the window has values, plain loads from
// pvtc_sim_registers and read32 calls of the simulated transport (its hooks, no driver around
// them). They are no floor of a window, which makes some thirteen accesses per value.
//
// Counters of Window: values, accesses_per_value and ticks_per_value (the register accesses and
// simulated ticks of one window), and time_per_value. DriverCalls gives the accesses and ticks
// of the window it replays.
//
// The plug-in needs a host thermal zone: the program runs itself again in a private mount
// namespace with a fake one (as the plug-in's tests do); where none can be made, Window is
// skipped and only the floors run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_control.h"
#include "floor_ratio.h"
#include "pvtc/pvtc_metrics.h"
#include "support/thermal_zones.h"
#include "test_transport.h"

namespace {

constexpr size_t kValues = 160;
const char *const kInNamespace = "PVTC_BENCH_FAKE_THERMAL";

class NullSink : public MetricsPluginData {
public:
    void report_value(const MetricsPlugin::Metric &, double value) override {
        benchmark::DoNotOptimize(value);
        ++values;
    }
    void report_text(const MetricsPlugin::Metric &, const std::string &) override {}
    size_t values = 0;
};

// A second simulated controller with the plug-in's parameter block behind the counting
// transport, its groups opened and configured the way the plug-in does it.
struct CountedController {
    struct Memory {
        alignas(512) uint8_t bytes[12000];
    };
    std::unique_ptr<Memory> memory = std::make_unique<Memory>();
    pvtctest::TestTransport bus{&__pvtc_sim_transport};
    // The plug-in's parameter block.
    pvtc_sim_params_t params = *pvtc_default_config.sim_params;
    pvtc_t h{};
    pvtc_sensors_t s[3]{};
    const uint32_t masks[3] = {0xFF, 0xFFFFFF, 0xFF};
    const uint32_t channel_args[3] = {0, 1, 0xFFFF};
    bool ok = false;

    CountedController() {
        std::memset(memory->bytes, 0, sizeof memory->bytes);
        const pvtc_config_t cfg = {0, 5000, 1000, bus.Table(), &params, memory->bytes};
        if (pvtc_open(&h, &cfg, nullptr) != PVTC_OK) return;
        for (uint32_t type = 0; type < 3; ++type) {
            if (pvtc_sensor_open(&h, type, 0, masks[type], &s[type]) != PVTC_OK ||
                pvtc_sensor_configure(&s[type], PVTCPlugin::kIpClock, PVTCPlugin::kSensorClock,
                                      nullptr, 0, channel_args[type]) != PVTC_OK) {
                return;
            }
        }
        ok = true;
    }
    ~CountedController() {
        for (pvtc_sensors_t &sensor : s) (void)pvtc_sensor_close(&sensor);
        (void)pvtc_close(&h);
    }

    // The calls of one window, from the state every window starts from (groups running),
    // counted in `bus` and recorded in its log.
    void RecordWindow() {
        Window();
        bus.ResetCounts();
        bus.logging = true;
        Window();
        bus.logging = false;
    }

    // The driver calls of one plug-in window: per group a run and a waiting readout.
    void Window() {
        for (uint32_t type = 0; type < 3; ++type) {
            std::vector<pvtc_sensor_value_t> out(s[type].instance_count * s[type].channel_count);
            (void)pvtc_sensor_run(&s[type], type == PVTC_SENSOR_VM ? 1 : 0);
            (void)pvtc_sensor_get_values(&s[type], out.data(), static_cast<uint32_t>(out.size()),
                                         PVTCPlugin::kReadoutMode);
        }
    }
};

void Window(benchmark::State &state) {
    if (std::getenv(kInNamespace) == nullptr) {
        state.SkipWithError("no private mount namespace with a fake thermal zone here");
        return;
    }
    engine_control::set_log_to_stderr(false);
    std::unique_ptr<MetricsPlugin> plugin(create_object());
    uint64_t accesses = 0, ticks = 0;
    {
        CountedController counted;
        if (!counted.ok) {
            state.SkipWithError("the counted controller did not open");
            return;
        }
        counted.RecordWindow();
        accesses = counted.bus.Accesses();
        ticks = counted.bus.wait_units;
    }
    NullSink sink;
    plugin->sample_system(&sink, 1);
    for (auto _ : state) plugin->sample_system(&sink, 1);
    state.counters["values"] = static_cast<double>(kValues);
    state.counters["accesses_per_value"] = static_cast<double>(accesses) / kValues;
    state.counters["ticks_per_value"] = static_cast<double>(ticks) / kValues;
    state.counters["time_per_value"] =
        benchmark::Counter(static_cast<double>(kValues * state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BareMemoryReads(benchmark::State &state) {
    const volatile uint32_t *words =
        reinterpret_cast<const volatile uint32_t *>(pvtc_sim_registers);
    for (auto _ : state) {
        uint32_t sum = 0;
        for (size_t n = 0; n < kValues; ++n) sum += words[n];
        benchmark::DoNotOptimize(sum);
    }
    state.counters["time_per_value"] =
        benchmark::Counter(static_cast<double>(kValues * state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BareTransportReads(benchmark::State &state) {
    CountedController c;
    if (!c.ok) {
        state.SkipWithError("the controller did not open");
        return;
    }
    // The sample registers of every value, read through the simulator's read32 directly.
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 8; ++i)
        offsets.push_back(pvtc_offset_sensor_instance(&c.h, PVTC_SENSOR_TS, 0, i, 24));
    for (uint32_t i = 0; i < 24; ++i)
        offsets.push_back(pvtc_offset_sensor_instance(&c.h, PVTC_SENSOR_PD, 0, i, 24));
    for (uint32_t i = 0; i < 8; ++i)
        for (uint32_t ch = 0; ch < 16; ++ch)
            offsets.push_back(pvtc_offset_sensor_instance(&c.h, PVTC_SENSOR_VM, 0, i, 64 + 4 * ch));
    const pvtc_transport_t &t = __pvtc_sim_transport;
    for (auto _ : state) {
        for (uint32_t offset : offsets) {
            uint32_t v;
            t.read32(&c.h, offset, &v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.counters["time_per_value"] =
        benchmark::Counter(static_cast<double>(kValues * state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor of Window: the transport calls of one window, recorded as the driver makes them
// and replayed in the same order on the simulated transport.
void DriverCalls(benchmark::State &state) {
    CountedController c;
    if (!c.ok) {
        state.SkipWithError("the controller did not open");
        return;
    }
    c.RecordWindow();
    const std::vector<pvtctest::Access> calls = c.bus.log;
    const pvtc_transport_t &t = __pvtc_sim_transport;
    auto replay = [&] {
        int failed = 0;
        for (const pvtctest::Access &a : calls) {
            uint32_t v = 0;
            int st = PVTC_OK;
            switch (a.kind) {
                case pvtctest::Access::kRead:
                    st = t.read32(&c.h, a.offset, &v);
                    break;
                case pvtctest::Access::kWrite:
                    st = t.write32(&c.h, a.offset, a.value);
                    break;
                case pvtctest::Access::kWait:
                    st = t.wait(&c.h, a.value);
                    break;
            }
            benchmark::DoNotOptimize(v);
            failed += st != PVTC_OK;
        }
        return failed;
    };
    if (replay() != 0) {
        state.SkipWithError("a replayed call failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(replay());
    state.counters["accesses"] = static_cast<double>(c.bus.Accesses());
    state.counters["ticks"] = static_cast<double>(c.bus.wait_units);
}

BENCHMARK(Window);
BENCHMARK(DriverCalls);
BENCHMARK(BareMemoryReads);
BENCHMARK(BareTransportReads);

}  // namespace

int main(int argc, char **argv) {
    testsupport::RerunAmongThermalZones(argc, argv, kInNamespace,
                                        {{0, "x86_pkg_temp\n", "45000\n"}});
    return benchfloor::RunWithRatios(argc, argv,
                                     {{"window / its driver calls replayed",
                                       {"Window"},
                                       {"DriverCalls"},
                                       0,
                                       benchfloor::Clock::kCpu}});
}
