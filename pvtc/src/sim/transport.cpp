// Simulated transport: the two simulator contexts, the address map that routes register
// accesses to the hooks of each register block, simulated time, the common register block, and
// the interrupt status and line of each sensor type.
#include <pthread.h>

#include <initializer_list>

#include "sim_internal.h"

using namespace pvtc_sim;

namespace {

pvtc_sim_context_t g_contexts[kContexts];

// Claiming and giving back a context take this lock, so that two threads opening or closing one
// controller each find a context of their own. Nothing else is locked: one thread at a time may
// use the simulator.
pthread_mutex_t g_claim_lock = PTHREAD_MUTEX_INITIALIZER;

class ClaimLock {
public:
    ClaimLock() { (void)pthread_mutex_lock(&g_claim_lock); }
    ~ClaimLock() { (void)pthread_mutex_unlock(&g_claim_lock); }
    ClaimLock(const ClaimLock &) = delete;
    ClaimLock &operator=(const ClaimLock &) = delete;
};

constexpr uint32_t kCommonLast = kCommonBlockSize - 4;

bool IsOurs(const pvtc_sim_context_t *ctx) {
    return ctx == &g_contexts[0] || ctx == &g_contexts[1];
}

// The handle each bound context serves, kept apart from the context record itself.
const pvtc_t *g_owner[kContexts];

// The context bound to h: one of ours, initialised, and bound to this very handle (a copy of a
// handle, or a stale reference, reaches nothing).
pvtc_sim_context_t *BoundTo(const pvtc_t *h) {
    pvtc_sim_context_t *ctx = h->sim_context;
    if (!IsOurs(ctx) || ctx->initialised == 0 || g_owner[ctx->number] != h) return nullptr;
    return ctx;
}

// Slot k's type must be the one the driver reads from byte k of the IP configuration register,
// and the driver must place the groups in slot order: TS, PD, VM in that order, or DTS alone.
int CheckParams(const pvtc_config_t &cfg, const pvtc_sim_params_t &p) {
    if (p.groups < 1 || p.groups > kSlots) return PVTC_EBADCONF;
    const bool dts = (cfg.first_kind & 0xFFu) != 0;
    if (dts && p.groups != 1) return PVTC_EBADCONF;
    static const uint32_t kSlotTypes[kSlots] = {PVTC_SENSOR_TS, PVTC_SENSOR_PD, PVTC_SENSOR_VM};
    for (uint32_t k = 0; k < p.groups; ++k) {
        const uint32_t expected = (k == 0 && dts) ? uint32_t{PVTC_SENSOR_DTS} : kSlotTypes[k];
        const pvtc_sim_slot_t &slot = p.slot[k];
        if (slot.type != expected) return PVTC_EBADCONF;
        if (slot.instances == 0 || slot.instances > MaxInstances(slot.type)) return PVTC_EBADCONF;
    }
    return PVTC_OK;
}

// Hook tables of a type's group common block and instance blocks, indexed by type.
const pvtc_sim_interface_t *const kGroupHooks[PVTC_SENSOR_TYPES] = {
    &__pvtc_sim_ts_cmn_interface, &__pvtc_sim_pd_cmn_interface, &__pvtc_sim_vm_cmn_interface,
    &__pvtc_sim_dts_cmn_interface};
const pvtc_sim_interface_t *const kInstanceHooks[PVTC_SENSOR_TYPES] = {
    &__pvtc_sim_ts_interface, &__pvtc_sim_pd_interface, &__pvtc_sim_vm_interface,
    &__pvtc_sim_dts_interface};

pvtc_sim_map_entry Entry(uintptr_t start, uintptr_t end, uint32_t slot, uint32_t instances,
                         const pvtc_sim_interface_t *hooks) {
    return {start, end, static_cast<uint8_t>(slot), static_cast<uint8_t>(instances), hooks, 1};
}

// Places the slots after the common block the way the controller does (each common block on its
// unit, on the absolute address, then the instance blocks) and writes the map entries and
// addresses into ctx.
void PlaceSlots(const pvtc_sim_params_t &p, uintptr_t base, pvtc_sim_context_t *ctx) {
    uintptr_t o = base + kCommonBlockSize;
    for (uint32_t k = 0; k < p.groups; ++k) {
        const uint32_t type = p.slot[k].type;
        const uintptr_t unit = GroupUnit(type);
        const uintptr_t stride = GroupStride(type);
        const uintptr_t common = unit * ((o + unit - 4) / unit);
        const uintptr_t end = common + stride * (p.slot[k].instances + 1);
        ctx->common[k] = common;
        ctx->instance0[k] = common + stride;
        ctx->map[2 * k + 1] = Entry(common, common + stride, k, 0, kGroupHooks[type]);
        ctx->map[2 * k + 2] =
            Entry(common + stride, end, k, p.slot[k].instances, kInstanceHooks[type]);
        o = end;
    }
}

// The map entry holding the whole 32-bit register at addr; none for an unaligned offset, an
// address outside every block, or a register that would run past its block's end.
const pvtc_sim_map_entry *Lookup(const pvtc_sim_context_t *ctx, uint32_t offset) {
    if ((offset & 3u) != 0) return nullptr;
    const uintptr_t addr = ctx->base + offset;
    for (const pvtc_sim_map_entry &e : ctx->map) {
        if (e.hooks == nullptr) break;
        if (e.valid != 0 && e.start <= addr && addr + 4 <= e.end) return &e;
    }
    return nullptr;
}

int SimInit(pvtc_t *h) {
    if (h == nullptr) return PVTC_EINVAL;
    if (h->sim_context != nullptr) return PVTC_EINIT;
    if (h->cfg.base == nullptr) return PVTC_ENODEVADDR;
    const pvtc_sim_params_t *params = h->cfg.sim_params;
    if (params == nullptr) return PVTC_EINVAL;
    int st = CheckParams(h->cfg, *params);
    if (st != PVTC_OK) return st;
    // The caller's memory is trusted to hold the whole map, as a mapped window is.
    const uintptr_t base = reinterpret_cast<uintptr_t>(h->cfg.base);

    const ClaimLock lock;
    pvtc_sim_context_t *ctx = nullptr;
    for (pvtc_sim_context_t &c : g_contexts) {
        if (c.initialised == 0) {
            ctx = &c;
            break;
        }
    }
    if (ctx == nullptr) return PVTC_EBADCONF;
    const uint32_t number = static_cast<uint32_t>(ctx - g_contexts);
    if (g_contexts[1 - number].initialised == 0) ResetSdifCountdowns();

    h->base = h->cfg.base;
    memset(ctx, 0, sizeof *ctx);
    ctx->number = number;
    ctx->base = base;
    memcpy(&ctx->params, params, sizeof ctx->params);
    ctx->map[0] = Entry(base, base + kCommonBlockSize, 0, 0, &__pvtc_sim_common_interface);
    PlaceSlots(ctx->params, base, ctx);
    ctx->initialised = 1;
    g_owner[number] = h;
    h->sim_context = ctx;
    for (const pvtc_sim_map_entry &e : ctx->map) {
        if (e.hooks == nullptr) break;
        if (e.valid != 0 && e.hooks->reset != nullptr) (void)e.hooks->reset(ctx, e.start, e.slot);
    }
    (void)_pvtc_feeder_open();
    return PVTC_OK;
}

int SimRead(pvtc_t *h, uint32_t offset, uint32_t *value) {
    if (h == nullptr || value == nullptr) return PVTC_EINVAL;
    pvtc_sim_context_t *ctx = BoundTo(h);
    if (ctx == nullptr) return PVTC_EINVAL;
    const pvtc_sim_map_entry *e = Lookup(ctx, offset);
    if (e == nullptr || e->hooks->read == nullptr) return PVTC_INCORRECT_ADDRESS;
    const uintptr_t addr = ctx->base + offset;
    const int st = e->hooks->read(ctx, e->start, e->slot, static_cast<uint32_t>(addr - e->start));
    // A refused register still delivers the memory word, as the controller's bus does.
    *value = Load(addr);
    return st;
}

int SimWrite(pvtc_t *h, uint32_t offset, uint32_t value) {
    if (h == nullptr) return PVTC_EINVAL;
    pvtc_sim_context_t *ctx = BoundTo(h);
    if (ctx == nullptr) return PVTC_EINVAL;
    const pvtc_sim_map_entry *e = Lookup(ctx, offset);
    if (e == nullptr || e->hooks->write == nullptr) return PVTC_INCORRECT_ADDRESS;
    const uintptr_t addr = ctx->base + offset;
    return e->hooks->write(ctx, e->start, e->slot, static_cast<uint32_t>(addr - e->start), value);
}

int SimWait(pvtc_t *h, uint32_t units) {
    if (h == nullptr || !IsOurs(h->sim_context)) return PVTC_EINVAL;
    pvtc_sim_context_t *ctx = BoundTo(h);
    if (ctx == nullptr) return PVTC_OK;  // not initialised: no time to pass
    for (uint32_t n = 0; n < units; ++n) {
        uint8_t line = 0;
        for (const pvtc_sim_map_entry &e : ctx->map) {
            if (e.hooks == nullptr) break;
            if (e.valid == 0 || e.hooks->tick == nullptr) continue;
            uint8_t entry_line = 0;
            (void)e.hooks->tick(ctx, &entry_line);
            line |= entry_line;
        }
        // The callback sees the rising edge of the line only.
        if (ctx->params.irq_callback != nullptr && line != 0 && ctx->last_line == 0) {
            ctx->params.irq_callback();
        }
        ctx->last_line = line;
    }
    return PVTC_OK;
}

// A handle whose context is already gone (a second close, or a close after a failed open that
// closed already) gives PVTC_EINVAL and leaves the host-temperature file's users as they are.
int SimClose(pvtc_t *h) {
    if (h == nullptr) return PVTC_EINVAL;
    const ClaimLock lock;
    pvtc_sim_context_t *ctx = BoundTo(h);
    if (ctx == nullptr) return PVTC_EINVAL;
    (void)_pvtc_feeder_close();
    g_owner[ctx->number] = nullptr;
    memset(ctx, 0, sizeof *ctx);
    h->sim_context = nullptr;
    return PVTC_OK;
}

int SimSetRaw(pvtc_t *h, uint32_t type, uint32_t slot, uint8_t instance, uint8_t channel,
              uint32_t raw, uint16_t fault) {
    if (h == nullptr) return PVTC_EINVAL;
    pvtc_sim_context_t *ctx = BoundTo(h);
    if (ctx == nullptr) return PVTC_EINVAL;
    // A slot the map does not hold takes no value: that is a refusal, not a success.
    bool taken = false;
    for (const pvtc_sim_map_entry &e : ctx->map) {
        if (e.hooks == nullptr) break;
        if (e.valid == 0 || e.slot != slot || e.hooks->set == nullptr) continue;
        const int st = e.hooks->set(ctx, type, slot, instance, channel, raw, fault);
        if (st != PVTC_OK) return st;
        taken = true;
    }
    return taken ? PVTC_OK : PVTC_EINVAL;
}

// Common block. Reads of the named registers succeed; writes store the registers the driver
// programs (scratch, global enable, masks) and leave the rest, the status registers included,
// to the simulator. One bit per register word: bit n stands for offset 4n.
constexpr uint32_t Words(std::initializer_list<uint32_t> offsets) {
    uint32_t words = 0;
    for (uint32_t offset : offsets) words |= 1u << (offset / 4);
    return words;
}
constexpr uint32_t kCommonReadable = Words({0,  4,  8,  12, 16, 20,  28,  32,  36,  40,  44,  64,
                                            80, 84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124});
constexpr uint32_t kCommonStored = Words({8, 12, 16, 28, 64, 80, 84, 88, 92});

bool IsCommonWord(uint32_t words, uint32_t offset) {
    return offset <= kCommonLast && (offset & 3u) == 0 && ((words >> (offset / 4)) & 1u) != 0;
}

int CommonReset(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t) {
    memset(reinterpret_cast<void *>(block), 0, kCommonBlockSize);
    const pvtc_sim_params_t &p = ctx->params;
    uint32_t ipcfg = 0;
    for (uint32_t k = 0; k < p.groups && k < kSlots; ++k)
        ipcfg = kIpConfigCounts[k].Put(ipcfg, p.slot[k].instances);
    if (p.id_field2 <= 7) ipcfg = kIpConfigLowField2.Put(ipcfg, 1);
    Store(block + kRegIpConfig, ipcfg);
    Store(block + kRegIpId, kIpIdField0.Of(p.id_field0) | kIpIdField1.Of(p.id_field1) |
                                kIpIdField2.Of(p.id_field2) | kIpIdField3.Of(p.id_field3));
    return PVTC_OK;
}

int CommonRead(pvtc_sim_context_t *, uintptr_t, uint32_t, uint32_t offset) {
    return IsCommonWord(kCommonReadable, offset) ? PVTC_OK : PVTC_EINVAL;
}

int CommonWrite(pvtc_sim_context_t *, uintptr_t block, uint32_t, uint32_t offset, uint32_t value) {
    if (offset > kCommonLast) return PVTC_EINVAL;
    if (IsCommonWord(kCommonStored, offset)) Store(block + offset, value);
    return PVTC_OK;
}

}  // namespace

namespace pvtc_sim {

bool IsBound(const pvtc_sim_context_t *ctx) { return IsOurs(ctx) && ctx->initialised != 0; }

}  // namespace pvtc_sim

extern "C" {

const pvtc_transport_t __pvtc_sim_transport = {
    PVTC_LIBRARY_VERSION, 1, SimInit, SimRead, SimWrite, SimClose, SimWait, nullptr, SimSetRaw,
};

const pvtc_sim_interface_t __pvtc_sim_common_interface = {CommonReset, CommonRead, CommonWrite,
                                                          nullptr, nullptr};

uintptr_t _pvtc_sim_addr_common(const pvtc_sim_context_t *ctx) {
    return IsBound(ctx) ? ctx->base : 0;
}

uintptr_t _pvtc_sim_addr_sensor_common(const pvtc_sim_context_t *ctx, uint32_t slot) {
    return HasSlot(ctx, slot) ? ctx->common[slot] : 0;
}

uintptr_t _pvtc_sim_addr_sensor_instance(const pvtc_sim_context_t *ctx, uint32_t slot,
                                         uint32_t instance) {
    return HasSlot(ctx, slot) ? InstanceReg(ctx, slot, instance, 0) : 0;
}

int _pvtc_sim_irq_update(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t instance,
                         uint8_t multi_channel, const pvtc_sim_events_t *events) {
    if (ctx == nullptr || events == nullptr) return PVTC_NOT_OK;
    if (!HasSlot(ctx, slot) || instance >= SlotInstances(ctx, slot)) return PVTC_EINVAL;
    const uint32_t type = SlotType(ctx, slot);
    if ((multi_channel != 0) != IsMultiChannel(type)) return PVTC_EINVAL;

    const uintptr_t block = InstanceReg(ctx, slot, instance, 0);
    const uint32_t enable = Load(block + kInstIrqEnable);
    const uint32_t ev = events->events;
    uint32_t status = kIrqFault.Of(kIrqFault.Get(enable) & kEventFault.Get(ev)) |
                      kIrqDataReady.Of(kIrqDataReady.Get(enable) & kEventDataReady.Get(ev));
    bool pending;
    if (multi_channel == 0) {
        status |= kIrqAlarmA.Of(kIrqAlarmA.Get(enable) & kEventAlarmA.Get(ev)) |
                  kIrqAlarmB.Of(kIrqAlarmB.Get(enable) & kEventAlarmB.Get(ev));
        pending = status != 0;
    } else {
        const uint32_t a =
            events->alarm_a_channels & kAlarmChannels.Get(Load(block + kInstAlarmAEnable));
        const uint32_t b =
            events->alarm_b_channels & kAlarmChannels.Get(Load(block + kInstAlarmBEnable));
        Store(block + kInstAlarmAStatus, a);
        Store(block + kInstAlarmBStatus, b);
        pending = status != 0 || a != 0 || b != 0;
    }
    Store(block + kInstIrqStatus, status);

    // The instance's bit of the type's raw status, and of its masked status unless masked.
    const IrqStatusRegs regs = IrqStatusRegsOf(type);
    const RegField bit{instance, 1};
    const bool masked = bit.Get(Load(ctx->base + regs.mask)) != 0;
    Update(ctx->base + regs.raw, bit, pending ? 1u : 0u);
    Update(ctx->base + regs.masked, bit, (pending && !masked) ? 1u : 0u);
    return PVTC_OK;
}

int _pvtc_sim_irq_process(pvtc_sim_context_t *ctx, uint32_t type) {
    if (!IsBound(ctx) || type >= PVTC_SENSOR_TYPES) return 0;
    const IrqStatusRegs regs = IrqStatusRegsOf(type);
    return (Load(ctx->base + regs.masked) != 0 &&
            regs.enable.Get(Load(ctx->base + kRegGlobalIrqEnable)) != 0)
               ? 1
               : 0;
}

}  // extern "C"
