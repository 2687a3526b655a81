// Memory-mapped transport: registers are 32-bit words in a window the caller has mapped.
#include "pvtc_internal.h"
#include "pvtc_platform.h"

namespace {

volatile uint32_t *Word(pvtc_t *h, uint32_t offset) {
    return reinterpret_cast<volatile uint32_t *>(static_cast<uint8_t *>(h->base) + offset);
}

int DirectInit(pvtc_t *h) {
    if (h->cfg.base == nullptr) return PVTC_ENODEVADDR;
    h->base = h->cfg.base;
    return PVTC_OK;
}

// A load or store through an unbound window or a misaligned address would fault or tear,
// so both are refused before the access.
int DirectRead(pvtc_t *h, uint32_t offset, uint32_t *value) {
    if (h->base == nullptr) return PVTC_ENODEVADDR;
    if ((offset & 3u) != 0) return PVTC_INCORRECT_ADDRESS;
    *value = *Word(h, offset);
    return PVTC_OK;
}

int DirectWrite(pvtc_t *h, uint32_t offset, uint32_t value) {
    if (h->base == nullptr) return PVTC_ENODEVADDR;
    if ((offset & 3u) != 0) return PVTC_INCORRECT_ADDRESS;
    *Word(h, offset) = value;
    return PVTC_OK;
}

int DirectClose(pvtc_t *) { return PVTC_OK; }

int DirectWait(pvtc_t *, uint32_t units) { return pvtc_platform_usleep(units); }

}  // namespace

extern "C" {

const pvtc_transport_t __pvtc_direct_transport = {
    PVTC_LIBRARY_VERSION, 1000,       DirectInit, DirectRead, DirectWrite,
    DirectClose,          DirectWait, nullptr,    nullptr,
};

}  // extern "C"
