// One readout of every instance and channel of a group through pvtc_sensor_get_values, in each
// collection mode (0 read all, 1 ready only, 2 wait for every channel), against the bare cost
// of the same transport calls (as many register reads and waits). The registers are plain memory
// behind the counting test transport, with the fake controller converting one value per instance at
// every wait (waits themselves cost nothing here, so mode 2 shows the driver's polling, not
// sleeping).
//
// Counters: accesses_per_value (register reads and writes per value read), waits_per_value,
// and time_per_value (the benchmark's time divided by the values read).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_device.h"
#include "pvtc.h"
#include "test_transport.h"

using pvtctest::FakeDevice;
using pvtctest::TestTransport;

namespace {

constexpr uint32_t kMemory = 16384;

struct Registers {
    alignas(4096) uint8_t bytes[kMemory];
};

// A controller with TS, PD and VM groups (or DTS alone), one running sensor per group holding
// every instance and channel.
struct Controller {
    std::unique_ptr<Registers> regs = std::make_unique<Registers>();
    TestTransport bus{nullptr, 1000, kMemory};
    FakeDevice device;
    pvtc_t h{};
    pvtc_sensors_t s[4]{};

    explicit Controller(bool dts) {
        std::memset(regs->bytes, 0, kMemory);
        const uint32_t ipcfg = dts ? 8u : (8u | 24u << 8 | 8u << 16);
        std::memcpy(regs->bytes + 4, &ipcfg, 4);
        pvtc_config_t cfg = __pvtc_config_direct_ts;
        cfg.first_kind = dts ? 1 : 0;
        cfg.transport = bus.Table();
        cfg.base = regs->bytes;
        bus.device = &device;
        Check(pvtc_open(&h, &cfg, nullptr));
        device.Attach(h, {0xBB57, 0xBA06, 0xBC24, 0xBD11});
        for (uint32_t k = 0; k < h.group_count; ++k) {
            const pvtc_group_t &g = h.groups[k];
            pvtc_sensors_t &sensor = s[g.type];
            Check(pvtc_sensor_open(&h, g.type, 0, (1u << g.instances) - 1u, &sensor));
            const uint32_t channels = g.type == PVTC_SENSOR_PD ? 1u : 0xFFFFu;
            Check(pvtc_sensor_configure(&sensor, 10000, 5000, nullptr, 0, channels));
            Check(pvtc_sensor_run(&sensor, 1));
        }
    }
    static void Check(int st) {
        if (st != PVTC_OK) std::abort();
    }
};

Controller &For(uint32_t type) {
    static Controller ts_pd_vm(false);
    static Controller dts(true);
    return type == PVTC_SENSOR_DTS ? dts : ts_pd_vm;
}

// One readout as the benchmark times it; mode 1 finds one fresh conversion per instance.
void ReadOnce(Controller &c, pvtc_sensors_t &s, std::vector<pvtc_sensor_value_t> &out,
              uint32_t mode) {
    if (mode == 1) c.device.Waited(c.regs->bytes, 1);
    Controller::Check(
        pvtc_sensor_get_values(&s, out.data(), static_cast<uint32_t>(out.size()), mode));
}

struct Cost {
    uint64_t values;    // values read by one readout
    uint64_t accesses;  // register accesses of one readout
    uint64_t waits;
};

// Every benchmark starts from the state a run leaves: no data ready anywhere, channel rotation
// at channel 0. (The fake controller converts every running instance at each wait, so where a
// readout starts decides how many polls it takes.)
void Quiesce(Controller &c) {
    for (FakeDevice::Group &g : c.device.groups) {
        for (uint32_t i = 0; i < g.instances; ++i) {
            const uint32_t zero = 0;
            std::memcpy(c.regs->bytes + g.instance0 + i * g.stride + (g.multi ? 52 : 20), &zero, 4);
            g.inst[i].next_channel = 0;
        }
    }
}

Cost Measure(Controller &c, pvtc_sensors_t &s, uint32_t mode) {
    std::vector<pvtc_sensor_value_t> out(s.instance_count * s.channel_count);
    Quiesce(c);
    ReadOnce(c, s, out, mode);  // the state every timed readout starts from
    std::fill(out.begin(), out.end(), pvtc_sensor_value_t{});
    c.bus.ResetCounts();
    ReadOnce(c, s, out, mode);
    uint64_t values = 0;
    for (const auto &r : out) values += (r.flags & PVTC_VALUE_VALID) != 0;
    return {values, c.bus.Accesses(), c.bus.waits};
}

void Report(benchmark::State &state, const Cost &cost) {
    const double values = static_cast<double>(cost.values);
    state.counters["values"] = values;
    state.counters["accesses_per_value"] = static_cast<double>(cost.accesses) / values;
    state.counters["waits_per_value"] = static_cast<double>(cost.waits) / values;
    state.counters["time_per_value"] =
        benchmark::Counter(values * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The sensor of a benchmark's type and the cost of its readout in the benchmark's mode.
struct Case {
    uint32_t type;
    uint32_t mode;
    Controller &c;
    pvtc_sensors_t &s;
    Cost cost;

    explicit Case(const benchmark::State &state)
        : type(static_cast<uint32_t>(state.range(0))),
          mode(static_cast<uint32_t>(state.range(1))),
          c(For(type)),
          s(c.s[type]),
          cost(Measure(c, s, mode)) {}
};

void Readout(benchmark::State &state) {
    Case k(state);
    std::vector<pvtc_sensor_value_t> out(k.s.instance_count * k.s.channel_count);
    for (auto _ : state) {
        ReadOnce(k.c, k.s, out, k.mode);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, k.cost);
}

// The same transport calls with nothing of the driver around them: as many register reads, as
// many waits (in which the fake controller converts, as it does for the readout), and the same
// device step for mode 1.
void BareReads(benchmark::State &state) {
    Case k(state);
    const pvtc_transport_t *t = k.c.bus.Table();
    const uint32_t offset = static_cast<uint32_t>(
        pvtc_offset_sensor_instance(&k.c.h, k.type, 0, 0, k.type >= PVTC_SENSOR_VM ? 64 : 24));
    for (auto _ : state) {
        if (k.mode == 1) k.c.device.Waited(k.c.regs->bytes, 1);
        for (uint64_t n = 0; n < k.cost.accesses; ++n) {
            uint32_t v;
            t->read32(&k.c.h, offset, &v);
            benchmark::DoNotOptimize(v);
        }
        for (uint64_t n = 0; n < k.cost.waits; ++n) t->wait(&k.c.h, t->wait_step);
    }
    Report(state, k.cost);
}

void TypesAndModes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"type", "mode"});
    for (int type = PVTC_SENSOR_TS; type <= PVTC_SENSOR_DTS; ++type) {
        for (int mode = 0; mode <= 2; ++mode) b->Args({type, mode});
    }
}

BENCHMARK(Readout)->Apply(TypesAndModes);
BENCHMARK(BareReads)->Apply(TypesAndModes);

}  // namespace

BENCHMARK_MAIN();
