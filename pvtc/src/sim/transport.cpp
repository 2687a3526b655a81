// Simulated transport and the simulator's hook tables.
//
// Not available yet in this build: the transport's init refuses with PVTC_E_NO_IMPLEMENTED, so
// pvtc_open on it fails, and every hook answers the same.
#include "../pvtc_internal.h"

namespace {

int NotAvailableInit(pvtc_t *) { return PVTC_E_NO_IMPLEMENTED; }
int NotAvailableRead(pvtc_t *, uint32_t, uint32_t *) { return PVTC_E_NO_IMPLEMENTED; }
int NotAvailableWrite(pvtc_t *, uint32_t, uint32_t) { return PVTC_E_NO_IMPLEMENTED; }
int NotAvailableClose(pvtc_t *) { return PVTC_E_NO_IMPLEMENTED; }
int NotAvailableWait(pvtc_t *, uint32_t) { return PVTC_E_NO_IMPLEMENTED; }
int NotAvailableSetRaw(pvtc_t *, uint32_t, uint32_t, uint8_t, uint8_t, uint32_t, uint16_t) {
    return PVTC_E_NO_IMPLEMENTED;
}

int HookReset(pvtc_sim_context_t *, uintptr_t, uint32_t) { return PVTC_E_NO_IMPLEMENTED; }
int HookRead(pvtc_sim_context_t *, uintptr_t, uint32_t, uint32_t) { return PVTC_E_NO_IMPLEMENTED; }
int HookWrite(pvtc_sim_context_t *, uintptr_t, uint32_t, uint32_t, uint32_t) {
    return PVTC_E_NO_IMPLEMENTED;
}
int HookTick(pvtc_sim_context_t *, uint8_t *) { return PVTC_E_NO_IMPLEMENTED; }
int HookSet(pvtc_sim_context_t *, uint32_t, uint32_t, uint8_t, uint8_t, uint32_t, uint16_t) {
    return PVTC_E_NO_IMPLEMENTED;
}

}  // namespace

extern "C" {

const pvtc_transport_t __pvtc_sim_transport = {
    PVTC_LIBRARY_VERSION, 1,       NotAvailableInit, NotAvailableRead,  NotAvailableWrite,
    NotAvailableClose,    NotAvailableWait, nullptr, NotAvailableSetRaw,
};

const pvtc_sim_interface_t __pvtc_sim_common_interface = {HookReset, HookRead, HookWrite, nullptr,
                                                          nullptr};
const pvtc_sim_interface_t __pvtc_sim_ts_cmn_interface = {HookReset, HookRead, HookWrite, nullptr,
                                                          nullptr};
const pvtc_sim_interface_t __pvtc_sim_pd_cmn_interface = {HookReset, HookRead, HookWrite, nullptr,
                                                          nullptr};
const pvtc_sim_interface_t __pvtc_sim_vm_cmn_interface = {HookReset, HookRead, HookWrite, nullptr,
                                                          nullptr};
const pvtc_sim_interface_t __pvtc_sim_dts_cmn_interface = {HookReset, HookRead, HookWrite, nullptr,
                                                           nullptr};
const pvtc_sim_interface_t __pvtc_sim_ts_interface = {HookReset, HookRead, HookWrite, HookTick,
                                                      HookSet};
const pvtc_sim_interface_t __pvtc_sim_pd_interface = {HookReset, HookRead, HookWrite, HookTick,
                                                      HookSet};
const pvtc_sim_interface_t __pvtc_sim_vm_interface = {HookReset, HookRead, HookWrite, HookTick,
                                                      HookSet};
const pvtc_sim_interface_t __pvtc_sim_dts_interface = {HookReset, HookRead, HookWrite, HookTick,
                                                       HookSet};

}  // extern "C"
