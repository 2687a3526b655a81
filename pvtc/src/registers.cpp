// Register access: raw reads and writes through the bound transport, register offsets of the
// sensor groups, and the per-group serial interface (SDIF) to the sensor registers.
#include "pvtc_internal.h"

namespace pvtc_impl {

// Returns how many bytes past base the register map reaches. It starts at kCommonBlockSize and
// grows to the end of the farthest group's instance blocks, skipping groups whose instance0_addr
// is 0. For example, with base 0x1000, instance0_addr 0x1400, stride 0x100 and 4 instances, the
// end is 0x1400 + 0x400 - 0x1000 = 0x800.
uint32_t MapExtent(const pvtc_t *h) {
    uint32_t extent = kCommonBlockSize;
    // A group_count above PVTC_MAX_GROUPS is capped, so the loop never indexes past the groups
    // array.
    const uint32_t groups = h->group_count <= PVTC_MAX_GROUPS ? h->group_count : PVTC_MAX_GROUPS;
    for (uint32_t k = 0; k < groups; ++k) {
        const pvtc_group_t &g = h->groups[k];
        if (g.instance0_addr == 0) continue;
        // The sum is done in 64 bits, so that a large stride times instances cannot wrap before
        // base is subtracted.
        const uint64_t end = static_cast<uint64_t>(g.instance0_addr) +
                             static_cast<uint64_t>(g.stride) * g.instances -
                             reinterpret_cast<uintptr_t>(h->base);
        // An end beyond 32 bits is clamped to 0xFFFFFFFF instead of being truncated to a small
        // extent.
        if (end > extent) extent = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
    }
    return extent;
}

namespace {

// Caller-facing offsets must name a whole register inside the map placed by the last open.
// Before the transport has bound a base there is no map yet, and only alignment is checked.
int CheckCallerOffset(const pvtc_t *h, uint32_t offset) {
    if ((offset & 3u) != 0) return PVTC_INCORRECT_ADDRESS;
    // The last whole register starts at extent - 4. With an extent of 0x800, offset 0x7FC is
    // accepted and 0x800 is refused.
    if (h->base != nullptr && offset > MapExtent(h) - 4u) return PVTC_INCORRECT_ADDRESS;
    return PVTC_OK;
}

// Returns null when any check fails, and each public offset query turns that null into -1. The
// slot is type plus index: type 1 with index 2 reads group_ref[3].
const pvtc_group_t *GroupOf(const pvtc_t *h, uint32_t type, uint8_t index) {
    if (h == nullptr || type >= PVTC_SENSOR_TYPES) return nullptr;
    if (index >= h->groups_per_type[type]) return nullptr;
    const uint32_t slot = type + index;
    if (slot >= 6) return nullptr;
    return h->group_ref[slot];
}

}  // namespace
}  // namespace pvtc_impl

using namespace pvtc_impl;

extern "C" {

// Raw access with no checks. Internal callers must already hold a bound transport with read32 and
// a valid offset, since only pvtc_read checks these.
int _pvtc_read(pvtc_t *h, uint32_t offset, uint32_t *value) {
    return h->cfg.transport->read32(h, offset, value);
}

int _pvtc_write(pvtc_t *h, uint32_t offset, uint32_t value) {
    return h->cfg.transport->write32(h, offset, value);
}

// The checks run in this order: handle, output pointer, transport and read32, then offset. Each
// failure returns its own code before the transport is called.
int pvtc_read(pvtc_t *h, uint32_t offset, uint32_t *value) {
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    if (value == nullptr) return PVTC_E_INVALID_PARAM;
    if (h->cfg.transport == nullptr || h->cfg.transport->read32 == nullptr) {
        return PVTC_E_NO_IMPLEMENTED;
    }
    const int st = CheckCallerOffset(h, offset);
    if (st != PVTC_OK) return st;
    return _pvtc_read(h, offset, value);
}

int pvtc_write(pvtc_t *h, uint32_t offset, uint32_t value) {
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    if (h->cfg.transport == nullptr || h->cfg.transport->write32 == nullptr) {
        return PVTC_E_NO_IMPLEMENTED;
    }
    const int st = CheckCallerOffset(h, offset);
    if (st != PVTC_OK) return st;
    return _pvtc_write(h, offset, value);
}

// Adds reg to the group's common block offset relative to base. Nothing here checks the range.
int32_t _pvtc_offset_sensor_common(const pvtc_t *h, const pvtc_group_t *group, uint32_t reg) {
    return static_cast<int32_t>(RelOffset(h, group->common_addr) + reg);
}

// Returns -1 for a group without instance blocks. Otherwise, for example, a relative instance0 of
// 0x400, stride 0x100, instance 2 and reg 8 give 0x608.
int32_t _pvtc_offset_sensor_instance(const pvtc_t *h, const pvtc_group_t *group, uint32_t instance,
                                     uint32_t reg) {
    if (group->instance0_addr == 0) return -1;
    return static_cast<int32_t>(RelOffset(h, group->instance0_addr) + instance * group->stride +
                                reg);
}

// Channel registers begin at a per-instance block whose place depends on multi_channel, and each
// channel takes 16 bytes. A block at 0x640 with channel 3 and reg 4 gives 0x674.
int32_t _pvtc_offset_sensor_channel(const pvtc_t *h, const pvtc_group_t *group, uint32_t instance,
                                    uint32_t channel, uint32_t reg) {
    const int32_t block = _pvtc_offset_sensor_instance(
        h, group, instance, group->multi_channel ? kInstChannelsMulti : kInstChannelsSingle);
    // The -1 of a group without instance blocks is passed on rather than turned into an offset.
    if (block < 0) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(block) + 16u * channel + reg);
}

// Goes straight to _pvtc_read, so the offset is not checked against the map here.
int _pvtc_read_instance_register(pvtc_t *h, const pvtc_group_t *group, uint32_t instance,
                                 uint32_t reg, uint32_t *value) {
    return _pvtc_read(
        h, static_cast<uint32_t>(_pvtc_offset_sensor_instance(h, group, instance, reg)), value);
}

int _pvtc_write_instance_register(pvtc_t *h, const pvtc_group_t *group, uint32_t instance,
                                  uint32_t reg, uint32_t value) {
    return _pvtc_write(
        h, static_cast<uint32_t>(_pvtc_offset_sensor_instance(h, group, instance, reg)), value);
}

int32_t pvtc_offset_sensor_common(const pvtc_t *h, uint32_t type, uint8_t index, uint32_t reg) {
    const pvtc_group_t *g = GroupOf(h, type, index);
    if (g == nullptr) return -1;
    return _pvtc_offset_sensor_common(h, g, reg);
}

int32_t pvtc_offset_sensor_instance(const pvtc_t *h, uint32_t type, uint8_t index,
                                    uint32_t instance, uint32_t reg) {
    const pvtc_group_t *g = GroupOf(h, type, index);
    if (g == nullptr || instance >= g->instances) return -1;
    return _pvtc_offset_sensor_instance(h, g, instance, reg);
}

int32_t pvtc_offset_sensor_channel(const pvtc_t *h, uint32_t type, uint8_t index, uint32_t instance,
                                   uint32_t channel, uint32_t reg) {
    const pvtc_group_t *g = GroupOf(h, type, index);
    if (g == nullptr || instance >= g->instances) return -1;
    // Channel 0 is always accepted. Any other channel must be below the channel count recorded for
    // that instance.
    if (channel != 0 && channel >= g->channels[instance]) return -1;
    return _pvtc_offset_sensor_channel(h, g, instance, channel, reg);
}

// The write flag, sensor register and data are packed by SdifWord into one word for the group's
// SDIF command register. Callers wait for the interface first; _pvtc_sdif_send does this for them.
int _pvtc_sdif_command(pvtc_t *h, const pvtc_group_t *group, uint32_t write, uint32_t reg,
                       uint32_t data) {
    if (group == nullptr) return PVTC_E_INVALID_PARAM;
    if (h == nullptr) return PVTC_E_INVALID_PVTC;
    return _pvtc_write(h,
                       static_cast<uint32_t>(_pvtc_offset_sensor_common(h, group, kGrpSdifCommand)),
                       SdifWord(write, reg, data));
}

int _pvtc_sdif_write_sensor_reg(pvtc_t *h, const pvtc_group_t *group, uint32_t reg, uint32_t data) {
    return _pvtc_sdif_command(h, group, 1, reg, data);
}

int _pvtc_sdif_request_read_reg(pvtc_t *h, const pvtc_group_t *group, uint32_t reg) {
    return _pvtc_sdif_command(h, group, 0, reg, 0);
}

// Polls the group's SDIF status until the masked bits clear, spending sdif_budget in chunks from
// WaitChunk and sleeping through the transport between reads. A budget of 0 times out before any
// read. The transport's wait must be set.
int _pvtc_sdif_wait(pvtc_sensors_t *s, uint32_t mask) {
    pvtc_t *h = s->pvtc;
    uint32_t budget = h->cfg.sdif_budget;
    const uint32_t step = h->cfg.transport->wait_step;
    const uint32_t status_offset =
        static_cast<uint32_t>(_pvtc_offset_sensor_common(h, s->group, kGrpSdifStatus));
    for (;;) {
        if (budget == 0) return PVTC_ETIMEOUT;
        uint32_t status = 0;
        int st = _pvtc_read(h, status_offset, &status);
        if (st != PVTC_OK) return st;
        // Only bits 0 and 1 count: mask 1 waits for bit 0 alone, and mask 3 waits for both.
        if ((status & mask & 3u) == 0) return PVTC_OK;
        const uint32_t units = WaitChunk(step, budget);
        budget -= units;
        st = h->cfg.transport->wait(h, units);
        if (st != PVTC_OK) return st;
    }
}

int _pvtc_sdif_send(pvtc_sensors_t *s, uint32_t reg, uint32_t data, uint32_t wait_mask) {
    const int st = _pvtc_sdif_wait(s, wait_mask);
    if (st != PVTC_OK) return st;
    return _pvtc_sdif_write_sensor_reg(s->pvtc, s->group, reg, data);
}

int _pvtc_sensor_read_back(pvtc_sensors_t *s, uint32_t instance, uint32_t *value) {
    return _pvtc_read_instance_register(
        s->pvtc, s->group, instance,
        s->group->multi_channel ? kInstReadBackMulti : kInstReadBackSingle, value);
}

// First waits for bit 0 to clear, then requests the read and waits for both bits to clear. Only
// after that does it take the instance's read-back register, so the value read follows the
// request.
int _pvtc_sdif_read(pvtc_sensors_t *s, uint32_t instance, uint32_t reg, uint32_t *value) {
    int st = _pvtc_sdif_wait(s, 1);
    if (st != PVTC_OK) return st;
    st = _pvtc_sdif_request_read_reg(s->pvtc, s->group, reg);
    if (st != PVTC_OK) return st;
    st = _pvtc_sdif_wait(s, 3);
    if (st != PVTC_OK) return st;
    return _pvtc_sensor_read_back(s, instance, value);
}

// The mask goes whole to the group's exclusion register. The sensor code passes all instances but
// one to address a single instance, and the complement to address its own set.
int _pvtc_sensor_exclude(pvtc_sensors_t *s, uint32_t mask) {
    return _pvtc_write(
        s->pvtc,
        static_cast<uint32_t>(_pvtc_offset_sensor_common(s->pvtc, s->group, kGrpSdifExclusion)),
        mask);
}

}  // extern "C"
