// Sensor open, configuration, run, readout and control.
//
// Not available yet in this build: every operation answers PVTC_E_NO_IMPLEMENTED, so a caller
// can never take a sensor for working. The operations replace these bodies one by one.
#include "pvtc_internal.h"

extern "C" {

int pvtc_sensor_open(pvtc_t *, uint32_t, uint8_t, uint32_t, pvtc_sensors_t *) {
    return PVTC_E_NO_IMPLEMENTED;
}

int pvtc_sensor_configure(pvtc_sensors_t *, uint32_t, uint32_t, const pvtc_equation_t *, uint32_t,
                          uint32_t) {
    return PVTC_E_NO_IMPLEMENTED;
}

int verify_cfg_registers(pvtc_sensors_t *, uint32_t) { return PVTC_E_NO_IMPLEMENTED; }

int pvtc_sensor_run(pvtc_sensors_t *, uint8_t) { return PVTC_E_NO_IMPLEMENTED; }

int pvtc_sensor_get_values(pvtc_sensors_t *, pvtc_sensor_value_t *, uint32_t, uint32_t) {
    return PVTC_E_NO_IMPLEMENTED;
}

int pvtc_sensor_stop(pvtc_sensors_t *, uint8_t) { return PVTC_E_NO_IMPLEMENTED; }

int pvtc_sensor_power_down(pvtc_sensors_t *) { return PVTC_E_NO_IMPLEMENTED; }

int pvtc_sensor_halt(pvtc_sensors_t *) { return PVTC_E_NO_IMPLEMENTED; }

int pvtc_sensor_sample_counter_ctrl(pvtc_sensors_t *, uint32_t, uint32_t, uint32_t) {
    return PVTC_E_NO_IMPLEMENTED;
}

int pvtc_sensor_sample_counter_clear(pvtc_sensors_t *) { return PVTC_E_NO_IMPLEMENTED; }

int pvtc_sensor_close(pvtc_sensors_t *) { return PVTC_E_NO_IMPLEMENTED; }

}  // extern "C"
