/*
 * Models the controller by reacting to transport hooks on a plain byte array. Attach lays out one
 * Group per handle group using the driver's own offset functions. Written decodes writes to each
 * group's SDIF command register into per-instance register writes or read-backs, and sends
 * register 0 writes through Control. Read clears data-ready when a sample register is read, and
 * Waited converts once for each running instance. Attach must come before any register traffic,
 * since every hook walks groups.
 */
#include "fake_device.h"

#include <cstring>

namespace pvtctest {

namespace {

// Offsets, within a group's common block, of the SDIF command register and of the exclusion mask
// that Command reads.
constexpr uint32_t kSdifCommand = 12;
constexpr uint32_t kSdifExclusion = 20;

// memcpy moves the four bytes in host order without needing alignment or type punning.
uint32_t Get(const uint8_t *memory, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, memory + offset, 4);
    return v;
}
void Put(uint8_t *memory, uint32_t offset, uint32_t v) { std::memcpy(memory + offset, &v, 4); }

// Single-channel instances have read-back at 16, data-ready at 20 and one sample at 24.
// Multi-channel instances use 48 and 52, and sixteen samples from 64, with channel c at 64 + 4c.
uint32_t ReadBackReg(const FakeDevice::Group &g) { return g.multi ? 48 : 16; }
uint32_t DataReadyReg(const FakeDevice::Group &g) { return g.multi ? 52 : 20; }
uint32_t SampleReg(const FakeDevice::Group &g, uint32_t c) { return g.multi ? 64 + 4 * c : 24; }
uint32_t At(const FakeDevice::Group &g, uint32_t i, uint32_t reg) {
    return g.instance0 + i * g.stride + reg;
}

}  // namespace

void FakeDevice::Attach(const pvtc_t &h, const std::array<uint32_t, 4> &signature) {
    // Attaching again replaces any groups learned before.
    groups.clear();
    for (uint32_t k = 0; k < h.group_count; ++k) {
        const pvtc_group_t &pg = h.groups[k];
        Group g;
        g.type = pg.type;
        g.multi = pg.multi_channel != 0;
        g.instances = pg.instances;
        g.common = static_cast<uint32_t>(pvtc_offset_sensor_common(&h, pg.type, pg.index, 0));
        g.instance0 =
            static_cast<uint32_t>(pvtc_offset_sensor_instance(&h, pg.type, pg.index, 0, 0));
        g.stride = pg.stride;
        // type & 3 keeps the index inside the four-entry array.
        g.signature = signature[pg.type & 3];
        g.inst.resize(pg.instances);
        for (uint32_t i = 0; i < pg.instances; ++i) {
            // For example, instance 2, channel 3 converts 1035 by default.
            for (uint32_t c = 0; c < 16; ++c) g.inst[i].value[c] = 1000 + 16 * i + c;
        }
        groups.push_back(g);
    }
}

// Returns the first group of that type, or null when the handle has none.
FakeDevice::Group *FakeDevice::GroupOf(uint32_t type) {
    for (Group &g : groups) {
        if (g.type == type) return &g;
    }
    return nullptr;
}

void FakeDevice::Written(uint8_t *memory, uint32_t offset, uint32_t value) {
    for (Group &g : groups) {
        // Only writes to a command register act here; other writes have no side effect in the
        // model.
        if (offset == g.common + kSdifCommand) Command(memory, g, value);
    }
}

void FakeDevice::Read(uint8_t *memory, uint32_t offset, uint32_t &) {
    for (Group &g : groups) {
        // Offsets outside every instance block are ignored, and the value being read is never
        // altered.
        if (offset < g.instance0 || offset >= g.instance0 + g.instances * g.stride) continue;
        const uint32_t i = (offset - g.instance0) / g.stride;
        const uint32_t reg = (offset - g.instance0) % g.stride;
        const bool sample = g.multi ? (reg >= 64 && reg < 128) : reg == 24;
        if (sample)
            Put(memory, At(g, i, DataReadyReg(g)), Get(memory, At(g, i, DataReadyReg(g))) & ~1u);
    }
}

void FakeDevice::Waited(uint8_t *memory, uint32_t) {
    for (Group &g : groups) {
        for (uint32_t i = 0; i < g.instances; ++i) {
            // The number of units waited is ignored: each wait converts exactly once per running
            // instance.
            if (g.inst[i].running) Convert(memory, g, i);
        }
    }
}

void FakeDevice::Command(uint8_t *memory, Group &g, uint32_t word) {
    // Bit 31 marks a command, and words without it do nothing. Bits 24–26 select the register,
    // bits 0–23 carry the data, and bit 27 chooses a write over a read.
    if ((word & 0x80000000u) == 0) return;
    const uint32_t excluded = Get(memory, g.common + kSdifExclusion);
    const uint32_t r = (word >> 24) & 7u;
    const uint32_t d = word & 0xFFFFFFu;
    for (uint32_t j = 0; j < g.instances; ++j) {
        // Instances whose bit is set in the exclusion register are skipped, so one command reaches
        // every other instance of the group.
        if ((excluded >> j) & 1u) continue;
        Instance &in = g.inst[j];
        if ((word & (1u << 27)) != 0) {
            in.reg[r] = d;
            if (r == 0) Control(memory, g, j, d);
            continue;
        }
        const uint32_t rb = At(g, j, ReadBackReg(g));
        // readback_xor lets a test corrupt what a read of this register returns, while the stored
        // value stays intact.
        const uint32_t v = in.reg[r] ^ g.readback_xor[r];
        // Byte registers replace only byte 0 of the read-back register.
        const bool byte_reg = r == 6 || (r == 2 && g.type == PVTC_SENSOR_DTS);
        Put(memory, rb, byte_reg ? (Get(memory, rb) & ~0xFFu) | (v & 0xFFu) : v);
    }
}

void FakeDevice::Control(uint8_t *memory, Group &g, uint32_t i, uint32_t word) {
    Instance &in = g.inst[i];
    // A start needs bit 8 and at least one of bits 2 and 3. Bit 0, bit 9, or any word that is not
    // a start, stops the instance.
    const bool start = (word & 0x100u) != 0 && (word & 0xCu) != 0;
    if ((word & 1u) != 0 || (word & 0x200u) != 0 || !start) {
        in.running = false;
        return;
    }
    const uint32_t rb = At(g, i, ReadBackReg(g));
    const uint32_t mode = in.reg[1] & 0xFu;
    switch (mode) {
        case 8:
        case 9: {
            const uint32_t s =
                mode == 8 ? g.signature : ((~g.signature & 0xFFFFu) ^ g.inverted_xor);
            Put(memory, rb, (s & 0xFFFFu) | g.signature_bits);
            break;
        }
        case 4:
            Put(memory, rb, in.fault_word | g.fault_word_bits);
            break;
        case 6:
            Put(memory, rb, in.dts_code);
            break;
        case 0:
        case 1:
            if (g.multi && (word & 0x400u) == 0) return;  // multi-channel needs its bit
            in.running = true;
            in.one_shot = (word & 4u) != 0;
            break;
        // The read-back modes and unknown modes leave running as it was.
        default:
            break;
    }
}

void FakeDevice::Convert(uint8_t *memory, Group &g, uint32_t i) {
    Instance &in = g.inst[i];
    uint32_t c = 0;
    if (g.multi) {
        const uint32_t enabled = in.reg[4] & 0xFFFFu;
        if (enabled == 0) return;
        c = in.next_channel;
        while (((enabled >> c) & 1u) == 0) c = (c + 1) & 15u;
        in.next_channel = (c + 1) & 15u;
    }
    const uint32_t v = in.value[c] & 0xFFFFu;
    // The sample holds the 16-bit code and has bit 17 set while the instance has a fault word. The
    // read-back also carries the channel from bit 20 up.
    Put(memory, At(g, i, SampleReg(g, c)), v | (in.fault_word != 0 ? 1u << 17 : 0u));
    Put(memory, At(g, i, ReadBackReg(g)), v | (c << 20));
    Put(memory, At(g, i, DataReadyReg(g)), 1);
    if (in.one_shot) in.running = false;
}

}  // namespace pvtctest
