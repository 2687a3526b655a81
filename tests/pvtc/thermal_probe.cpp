// pvtc_thermal_probe: runs the parts of the driver that read the host temperature and prints what
// they saw, for tests that run it among fake thermal zones (thermal_zones.h).
//
//   feeder [T...]  _pvtc_feeder_open, then one read of a host-temperature feeder; then each T is
//                  written to zone 0's temp file and read again
//   ts             the TS group of a simulated controller run once and read out
//   users          simulated controllers and a caller of _pvtc_feeder_open take and give back
//                  the host temperature file; a read after each step
//
// Output: "open <result>", "value <result> [<raw>]", "ts flags=0x<flags> [raw=<raw>
// celsius=<degrees>]", "<step>" lines. Exit status 0, or 2 for a driver failure or bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "pvtc_sim.h"

namespace {

const pvtc_sim_params_t kParams = {
    3,
    {{PVTC_SENSOR_TS, 8, 0xBB57}, {PVTC_SENSOR_PD, 24, 0xBA06}, {PVTC_SENSOR_VM, 8, 0xBC24}},
    0,
    3,
    8,
    9938,
    nullptr};

struct Controller {
    alignas(512) unsigned char memory[12000] = {};
    pvtc_config_t cfg = {0, 5000, 1000, &__pvtc_sim_transport, &kParams, memory};
    pvtc_t h{};
};

void PrintFeederRead() {
    pvtc_feeder_t f{};
    f.id = PVTC_SENSOR_TS;
    f.mode = 4;
    uint32_t raw = 0;
    const int r = _pvtc_feeder_get_sensor_value(&f, &raw);
    if (r == 0) {
        std::printf("value %d %u\n", r, raw);
    } else {
        std::printf("value %d\n", r);
    }
}

bool Check(int status, const char *what) {
    if (status == PVTC_OK) return true;
    std::printf("%s failed: %d\n", what, status);
    return false;
}

int Feeder(int argc, char **argv) {
    std::printf("open %d\n", _pvtc_feeder_open());
    PrintFeederRead();
    for (int k = 0; k < argc; ++k) {
        FILE *temp = std::fopen("/sys/class/thermal/thermal_zone0/temp", "w");
        if (temp == nullptr) return 2;
        std::fputs(argv[k], temp);
        std::fclose(temp);
        PrintFeederRead();
    }
    _pvtc_feeder_close();
    return 0;
}

int Ts() {
    static Controller c;
    pvtc_sensors_t s{};
    pvtc_sensor_value_t out[8] = {};
    if (!Check(pvtc_open(&c.h, &c.cfg, nullptr), "open") ||
        !Check(pvtc_sensor_open(&c.h, PVTC_SENSOR_TS, 0, 0xFF, &s), "sensor open") ||
        !Check(pvtc_sensor_configure(&s, 10000, 5000, nullptr, 0, 0), "configure") ||
        !Check(pvtc_sensor_run(&s, 0), "run") ||
        !Check(pvtc_sensor_get_values(&s, out, 8, 2), "readout")) {
        return 2;
    }
    for (const pvtc_sensor_value_t &r : out) {
        if ((r.flags & PVTC_VALUE_VALID) == 0) {
            std::printf("ts flags=0x%02x\n", r.flags);
            continue;
        }
        float celsius = 0;
        (void)pvtc_convert_raw_to_float(&s, 1u << r.instance, r.value, &celsius);
        std::printf("ts flags=0x%02x raw=%u celsius=%.5f\n", r.flags, r.value, celsius);
    }
    if (!Check(pvtc_sensor_close(&s), "sensor close") || !Check(pvtc_close(&c.h), "close"))
        return 2;
    return 0;
}

int Users() {
    static Controller a, b;
    std::printf("caller open %d\n", _pvtc_feeder_open());
    if (!Check(pvtc_open(&a.h, &a.cfg, nullptr), "open a")) return 2;
    std::printf("a open\n");
    if (!Check(pvtc_open(&b.h, &b.cfg, nullptr), "open b")) return 2;
    std::printf("b open\n");
    PrintFeederRead();
    if (!Check(pvtc_close(&a.h), "close a")) return 2;
    std::printf("a closed\n");
    PrintFeederRead();
    std::printf("a closed again %d\n", pvtc_close(&a.h));
    PrintFeederRead();
    if (!Check(pvtc_close(&b.h), "close b")) return 2;
    std::printf("b closed\n");
    PrintFeederRead();
    std::printf("caller close %d\n", _pvtc_feeder_close());
    PrintFeederRead();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const std::string command = argv[1];
    if (command == "feeder") return Feeder(argc - 2, argv + 2);
    if (command == "ts" && argc == 2) return Ts();
    if (command == "users" && argc == 2) return Users();
    std::fprintf(stderr, "usage: pvtc_thermal_probe feeder [T...] | ts | users\n");
    return 2;
}
