// A controller behind a transport, for tests that drive the sensor operations through the
// interface only and can therefore run behind any transport: the plain-memory rig (a fake
// controller model behind the counting test transport) and the simulator behind the same
// counting transport. Every rig's calls go through a TestTransport, so accesses can be counted
// and failed whatever is behind it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_device.h"
#include "pvtc.h"
#include "support.h"
#include "test_transport.h"

namespace pvtctest {

struct GroupSpec {
    uint32_t type;
    uint32_t instances;
    uint32_t signature;
};

// Signatures of the factor rows the tests use unless they say otherwise.
constexpr uint32_t kSigTs = 0xBB57;   // row 14
constexpr uint32_t kSigPd = 0xBA06;   // row 12
constexpr uint32_t kSigVm = 0xBC24;   // row 9
constexpr uint32_t kSigDts = 0xBD11;  // row 6

// Clocks and channel argument a typical caller configures a sensor of a type with.
constexpr uint32_t kIpClk = 10000;
constexpr uint32_t kSClk = 5000;
constexpr uint32_t DefaultChannels(uint32_t type) {
    return type == PVTC_SENSOR_PD ? 1u : (type >= PVTC_SENSOR_VM ? 0xFFFFu : 0u);
}

class Rig {
public:
    virtual ~Rig() = default;
    virtual std::string Name() const = 0;
    // Opens h on a controller with these groups: TS, PD and VM in that order, or DTS (the
    // first-kind byte then counts DTS instances), which may follow PD and VM.
    virtual int Open(const std::vector<GroupSpec> &groups, pvtc_info_t *info = nullptr) = 0;
    // The register memory, as the transport sees it.
    virtual uint8_t *Memory() = 0;
    virtual size_t MemorySize() const = 0;
    virtual TestTransport &Bus() = 0;

    std::vector<uint8_t> Snapshot() { return {Memory(), Memory() + MemorySize()}; }
    uint32_t Reg(int32_t offset) {
        uint32_t v;
        std::memcpy(&v, Memory() + offset, 4);
        return v;
    }
    void SetReg(int32_t offset, uint32_t v) { std::memcpy(Memory() + offset, &v, 4); }
    int32_t Common(uint32_t type, uint32_t reg) {
        return pvtc_offset_sensor_common(&h, type, 0, reg);
    }
    int32_t Inst(uint32_t type, uint32_t i, uint32_t reg) {
        return pvtc_offset_sensor_instance(&h, type, 0, i, reg);
    }
    int32_t Chan(uint32_t type, uint32_t i, uint32_t c, uint32_t reg) {
        return pvtc_offset_sensor_channel(&h, type, 0, i, c, reg);
    }

    pvtc_t h{};
};

// Plain register memory with the fake controller model behind it.
class MemoryRig : public Rig {
public:
    MemoryRig() { bus_.device = &device; }
    std::string Name() const override { return "memory"; }
    int Open(const std::vector<GroupSpec> &groups, pvtc_info_t *info = nullptr) override;
    uint8_t *Memory() override { return win_->bytes; }
    size_t MemorySize() const override { return sizeof win_->bytes; }
    TestTransport &Bus() override { return bus_; }

    FakeDevice device;

private:
    std::unique_ptr<Window> win_ = std::make_unique<Window>();
    TestTransport bus_{nullptr, 1000, sizeof(Window::bytes)};
};

// The simulator behind the counting transport, over a 16 KiB register memory.
class SimRig : public Rig {
public:
    ~SimRig() override;
    std::string Name() const override { return "simulator"; }
    // Slots in the order of `groups`; identification fields 0, 3, 8 and 9938.
    int Open(const std::vector<GroupSpec> &groups, pvtc_info_t *info = nullptr) override;
    // Opens h with this parameter block and the base `skew` bytes into the memory.
    int OpenWith(const pvtc_sim_params_t &block, size_t skew = 0, uint32_t first_kind = 0,
                 pvtc_info_t *info = nullptr);
    uint8_t *Memory() override { return base_; }
    size_t MemorySize() const override { return sizeof win_->bytes - skew_; }
    TestTransport &Bus() override { return bus_; }
    // Lets `units` ticks pass.
    int Tick(uint32_t units = 1) { return pvtc_wait(&h, units, nullptr, nullptr); }

    pvtc_sim_params_t params{};
    pvtc_config_t cfg{};

private:
    std::unique_ptr<Window> win_ = std::make_unique<Window>();
    uint8_t *base_ = win_->bytes;
    size_t skew_ = 0;
    TestTransport bus_{&__pvtc_sim_transport};
};

// The parameter block of a simulated controller with these groups, slots in the given order.
pvtc_sim_params_t SimParams(const std::vector<GroupSpec> &groups);

using RigFactory = std::unique_ptr<Rig> (*)();
// Every rig the transport-independent tests (operations, fault injection) run on. The simulator
// takes the groups TS, PD and VM in that order (fewer use the first of them), or DTS alone.
const std::vector<RigFactory> &AllRigs();

// A sensor taken and configured the way a typical caller does it.
struct Sensor {
    pvtc_sensors_t s{};
    int open = PVTC_OK;
    int configure = PVTC_OK;
};
Sensor OpenConfigured(Rig &rig, uint32_t type, uint32_t mask,
                      uint32_t channels = 0xFFFFFFFFu /* the type's default */);

// The SDIF traffic to one group in the transport's log, in order: "X<hex>" for a write of the
// exclusion register, "W<reg>=<hex>" for a sensor register write, "R<reg>" for a read request;
// blank-separated. Needs the transport's logging on.
std::string SdifTrace(Rig &rig, uint32_t type);

}  // namespace pvtctest
