// A controller model behind plain register memory, just enough for the driver's sensor
// operations to run without the simulator: per-instance sensor registers written and read
// through the SDIF command register, signature, fault-word and DTS-code read-backs on a start
// command, and conversions: each wait converts one value for every running instance (the next
// enabled channel of a multi-channel instance) and sets its data-ready bit, which reading a
// sample clears. SDIF is never busy. Interrupt, alarm and min/max
// registers are plain memory: tests set them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pvtc.h"
#include "test_transport.h"

namespace pvtctest {

class FakeDevice : public Device {
public:
    struct Instance {
        std::array<uint32_t, 8> reg{};  // sensor registers
        bool running = false;
        bool one_shot = false;
        uint32_t next_channel = 0;
        uint16_t fault_word = 0;           // fault-word mode read-back; non-zero also marks samples
        uint32_t dts_code = 0;             // DTS-code mode read-back
        std::array<uint32_t, 16> value{};  // raw code converted per channel
    };
    struct Group {
        uint32_t type = 0;
        bool multi = false;
        uint32_t instances = 0;
        uint32_t common = 0;  // offsets from the base
        uint32_t instance0 = 0;
        uint32_t stride = 0;
        uint32_t signature = 0;
        uint32_t inverted_xor = 0;           // corrupts the inverted signature
        uint32_t signature_bits = 1u << 16;  // valid/fault bits of signature read-backs
        uint32_t readback_xor[8] = {};       // corrupts SDIF reads of a sensor register
        uint32_t fault_word_bits = 0;        // or-ed into fault-word read-backs (bit 17: fault)
        std::vector<Instance> inst;
    };

    // Learns the groups of an opened controller; signature[type] is what each type reports.
    // Instance i, channel c converts 1000 + 16 i + c until a test sets another value.
    void Attach(const pvtc_t &h, const std::array<uint32_t, 4> &signature);
    Group *GroupOf(uint32_t type);

    void Written(uint8_t *memory, uint32_t offset, uint32_t value) override;
    void Read(uint8_t *memory, uint32_t offset, uint32_t &value) override;
    void Waited(uint8_t *memory, uint32_t units) override;

    std::vector<Group> groups;

private:
    void Command(uint8_t *memory, Group &g, uint32_t word);
    void Control(uint8_t *memory, Group &g, uint32_t i, uint32_t word);
    void Convert(uint8_t *memory, Group &g, uint32_t i);
};

}  // namespace pvtctest
