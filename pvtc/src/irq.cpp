// Interrupts, threshold alarms and group queries.
//
// Not available yet in this build: every operation answers PVTC_E_NO_IMPLEMENTED.
#include "pvtc_internal.h"

extern "C" {

int pvtc_clear_irqs(pvtc_t *, uint8_t) { return PVTC_E_NO_IMPLEMENTED; }

int pvtc_sensor_irq_set(pvtc_sensors_t *, const pvtc_irq_cfg_t *, uint32_t, uint8_t) {
    return PVTC_E_NO_IMPLEMENTED;
}

int pvtc_sensor_irq_get(pvtc_sensors_t *, pvtc_irq_status_t *, uint32_t, uint8_t) {
    return PVTC_E_NO_IMPLEMENTED;
}

int pvtc_group_get(pvtc_sensors_t *, uint32_t, uint32_t *, uint32_t, uint64_t) {
    return PVTC_E_NO_IMPLEMENTED;
}

int pvtc_group_set(pvtc_sensors_t *, uint32_t, const void *) { return PVTC_E_NO_IMPLEMENTED; }

}  // extern "C"
