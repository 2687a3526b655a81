// The host-temperature feeder and the simulated TS sensors among fake thermal zones: which zone
// is chosen, how its reading becomes a raw code, what a TS readout reports with and without a
// zone, who keeps the process-wide temperature file open, and that the tests never see the
// host's own zones.
#include <linux/magic.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_program.h"
#include "support/thermal_zones.h"

using testsupport::ThermalZone;

namespace {

class Thermal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::ThermalNamespacesAvailable()) {
            GTEST_SKIP() << "no private mount namespace with a tmpfs over /sys/class/thermal here";
        }
    }
    static std::string Probe(const std::vector<ThermalZone> &zones,
                             const std::vector<std::string> &args) {
        std::vector<std::string> command = {PVTC_THERMAL_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        const testsupport::ProgramResult r =
            testsupport::RunProgram(testsupport::WithThermalZones(zones, command));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
};

struct ZoneCase {
    const char *name;
    std::vector<ThermalZone> zones;
    std::vector<std::string> rewrites;  // written to zone 0's temp file after the first read
    const char *expected;
};

TEST_F(Thermal, FeederChoosesTheFirstKnownZoneAndConvertsItsReading) {
    const ZoneCase cases[] = {
        {"45 degrees", {{0, "x86_pkg_temp\n", "45000\n"}}, {}, "open 0\nvalue 0 2169\n"},
        {"0 degrees", {{0, "x86_pkg_temp\n", "0\n"}}, {}, "open 0\nvalue 0 1902\n"},
        {"below 0", {{0, "soc_dts0\n", "-5000\n"}}, {}, "open 0\nvalue 0 1872\n"},
        {"no zone at all", {}, {}, "open 4\nvalue 4\n"},
        {"type without its newline", {{0, "x86_pkg_temp", "45000\n"}}, {}, "open 4\nvalue 4\n"},
        {"known type in zone 3",
         {{0, "acpitz\n", "1\n"},
          {1, "iwlwifi_1\n", "2\n"},
          {2, "pch_skylake\n", "3\n"},
          {3, "soc_dts1\n", "30000\n"}},
         {},
         "open 0\nvalue 0 2080\n"},
        {"zones stop at the first gap",
         {{0, "acpitz\n", "1\n"}, {1, "acpitz\n", "2\n"}, {3, "x86_pkg_temp\n", "45000\n"}},
         {},
         "open 4\nvalue 4\n"},
        {"a zone without a temp file is passed over",
         {{0, "x86_pkg_temp\n", std::nullopt}, {1, "soc_dts0\n", "45000\n"}},
         {},
         "open 0\nvalue 0 2169\n"},
        // A long type line before a known one must not spoil the comparison of the next.
        {"long type before a known one",
         {{0, "int3400_thermal_sensor_of_a_long_name\n", "1\n"}, {1, "soc_dts0\n", "0\n"}},
         {},
         "open 0\nvalue 0 1902\n"},
        {"type with more after a known name",
         {{0, "x86_pkg_temp_2\n", "45000\n"}},
         {},
         "open 4\nvalue 4\n"},
        {"temp is not a number", {{0, "x86_pkg_temp\n", "warm\n"}}, {}, "open 0\nvalue 5\n"},
        {"every read reads the file again",
         {{0, "x86_pkg_temp\n", "45000\n"}},
         {"0\n", "45000", "nothing"},
         "open 0\nvalue 0 2169\nvalue 0 1902\nvalue 0 2169\nvalue 5\n"},
    };
    for (const ZoneCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"feeder"};
        args.insert(args.end(), c.rewrites.begin(), c.rewrites.end());
        EXPECT_EQ(Probe(c.zones, args), c.expected);
    }
}

TEST_F(Thermal, TsSensorsReportTheHostTemperature) {
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += "ts flags=0x09 raw=2169 celsius=44.80054\n";
    EXPECT_EQ(Probe({{0, "x86_pkg_temp\n", "45000\n"}}, {"ts"}), expected);
}

// Without a readable host temperature a TS conversion has no value: it is a faulted one, never a
// valid record with a value nobody measured.
TEST_F(Thermal, TsSensorsWithoutHostTemperatureReportFaults) {
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += "ts flags=0x0c\n";
    EXPECT_EQ(Probe({}, {"ts"}), expected);
    EXPECT_EQ(Probe({{0, "x86_pkg_temp\n", "hot\n"}}, {"ts"}), expected);
}

// Each simulated controller and each caller of _pvtc_feeder_open is a user of the one
// temperature file; it stays open until the last user is gone, and a second close of the same
// controller gives nothing back twice.
TEST_F(Thermal, TemperatureFileStaysOpenWhileUsed) {
    EXPECT_EQ(Probe({{0, "x86_pkg_temp\n", "45000\n"}}, {"users"}),
              "caller open 0\n"
              "a open\n"
              "b open\n"
              "value 0 2169\n"
              "a closed\n"
              "value 0 2169\n"
              "a closed again -127\n"
              "value 0 2169\n"
              "b closed\n"
              "value 0 2169\n"
              "caller close 0\n"
              "value 4\n");
}

// The test program itself runs in a namespace of its own (pvtc_test_main.cpp): what its tests
// find under /sys/class/thermal is an empty tmpfs, never the host's zones.
TEST_F(Thermal, TestsSeeAnEmptyTmpfsInsteadOfTheHostsZones) {
    struct statfs fs {};
    ASSERT_EQ(statfs("/sys/class/thermal", &fs), 0);
    EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty("/sys/class/thermal", error));
    EXPECT_FALSE(error) << error.message();
}

}  // namespace
