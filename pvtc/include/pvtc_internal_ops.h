/*
 * pvtc-driver: its internal operations (register access without checks, register offsets,
 * SDIF commands, sensor-level procedures, interrupt steps and the conversion equations),
 * exported under names with a leading underscore for the library's own tools and tests. A
 * caller of the driver needs only pvtc.h.
 */
#ifndef PVTC_INTERNAL_OPS_H
#define PVTC_INTERNAL_OPS_H

#include "pvtc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Internal operations, exported for the library's own tools and tests.     */
/* They do not validate their arguments beyond what is stated.              */
/* ------------------------------------------------------------------------ */

PVTC_API int _pvtc_read(pvtc_t *h, uint32_t offset, uint32_t *value);
PVTC_API int _pvtc_write(pvtc_t *h, uint32_t offset, uint32_t value);
PVTC_API int _pvtc_wait(pvtc_t *h, uint32_t units, const uint32_t *stop, uint32_t *left);

PVTC_API int32_t _pvtc_offset_sensor_common(const pvtc_t *h, const pvtc_group_t *group,
                                            uint32_t reg);
PVTC_API int32_t _pvtc_offset_sensor_instance(const pvtc_t *h, const pvtc_group_t *group,
                                              uint32_t instance, uint32_t reg);
PVTC_API int32_t _pvtc_offset_sensor_channel(const pvtc_t *h, const pvtc_group_t *group,
                                             uint32_t instance, uint32_t channel, uint32_t reg);
PVTC_API int _pvtc_read_instance_register(pvtc_t *h, const pvtc_group_t *group, uint32_t instance,
                                          uint32_t reg, uint32_t *value);
PVTC_API int _pvtc_write_instance_register(pvtc_t *h, const pvtc_group_t *group, uint32_t instance,
                                           uint32_t reg, uint32_t value);

PVTC_API int _pvtc_sdif_command(pvtc_t *h, const pvtc_group_t *group, uint32_t write, uint32_t reg,
                                uint32_t data);
PVTC_API int _pvtc_sdif_write_sensor_reg(pvtc_t *h, const pvtc_group_t *group, uint32_t reg,
                                         uint32_t data);
PVTC_API int _pvtc_sdif_request_read_reg(pvtc_t *h, const pvtc_group_t *group, uint32_t reg);
PVTC_API int _pvtc_sdif_wait(pvtc_sensors_t *s, uint32_t mask);
PVTC_API int _pvtc_sdif_send(pvtc_sensors_t *s, uint32_t reg, uint32_t data, uint32_t wait_mask);
PVTC_API int _pvtc_sdif_read(pvtc_sensors_t *s, uint32_t instance, uint32_t reg, uint32_t *value);
PVTC_API int _pvtc_sensor_exclude(pvtc_sensors_t *s, uint32_t mask);
PVTC_API int _pvtc_sensor_read_back(pvtc_sensors_t *s, uint32_t instance, uint32_t *value);

/* Sensor-level procedures. "All but i" is every instance of the group except i. */
/* -117 without s or its group, -116 without its controller, -106 for a type above 3. */
PVTC_API int _pvtc_sensor_check(const pvtc_sensors_t *s);
/* Sets the mode bits of *word: measurement (DTS: the instance's coefficient set) or `mode`. */
PVTC_API int _pvtc_sensor_select_mode(pvtc_sensors_t *s, uint32_t instance, uint32_t measure,
                                      uint32_t mode, uint32_t *word);
/* Idle command to the addressed instances, then waits until SDIF is free. */
PVTC_API int _pvtc_sensor_idle(pvtc_sensors_t *s);
/* Power-down command to the sensor's instances in mask. */
PVTC_API int _pvtc_sensor_power_off(pvtc_sensors_t *s, uint32_t mask);
/* One-shot run command to the sensor's instances. */
PVTC_API int _pvtc_sensor_start_single(pvtc_sensors_t *s);
/* Writes sensor register 1 of every instance with its mode set (measurement or `mode`). */
PVTC_API int _pvtc_sensor_set_mode_all(pvtc_sensors_t *s, uint32_t measure, uint32_t mode);
/* Reads the signature (or, with inverted, its inverted twin) of the sensor's lowest instance. */
PVTC_API int _pvtc_sensor_read_signature(pvtc_sensors_t *s, uint32_t inverted, uint32_t *value);
/* Reads one sample into *record (fields and flags of pvtc_sensor_value_t); a failed read only
 * marks the record. -127 without record, -101 for a channel outside the sensor's. */
PVTC_API int _pvtc_sensor_read_sample(pvtc_sensors_t *s, uint32_t instance, uint32_t channel,
                                      pvtc_sensor_value_t *record);
/* _pvtc_sensor_check on the group's type, then -113 below state 2. */
PVTC_API int _pvtc_irq_check(const pvtc_sensors_t *s);
/* Sets the type's bit of the global interrupt enable register to value; *previous, when given,
 * receives the bit as it was. */
PVTC_API int _pvtc_irq_type_enable(pvtc_sensors_t *s, uint32_t value, uint32_t *previous);
/* Reads and clears the pending events (and alarm channels) of one instance into *record,
 * when given. */
PVTC_API int _pvtc_irq_read_instance(pvtc_sensors_t *s, uint32_t instance,
                                     pvtc_irq_status_t *record);
/* Clears the pending events of the in-use instances of one group; -116 without h, -106 for a
 * type above 3, -108 for a group h lacks. */
PVTC_API int _pvtc_sensor_irq_clear(pvtc_t *h, uint32_t type, uint8_t index);

PVTC_API int _pvtc_equation_ts_raw_to_float(const pvtc_equation_t *block, int32_t raw,
                                            float *value);
PVTC_API int _pvtc_equation_ts_float_to_raw(const pvtc_equation_t *block, int32_t *raw,
                                            float value);
PVTC_API int _pvtc_equation_vm_raw_to_float(const pvtc_equation_t *block, int32_t raw,
                                            float *value);
PVTC_API int _pvtc_equation_vm_float_to_raw(const pvtc_equation_t *block, int32_t *raw,
                                            float value);
PVTC_API int _pvtc_equation_pd_raw_to_float(const pvtc_equation_t *block, int32_t raw,
                                            float *value);
PVTC_API int _pvtc_equation_pd_float_to_raw(const pvtc_equation_t *block, int32_t *raw,
                                            float value);
PVTC_API int _pvtc_equation_dts_raw_to_float(const pvtc_equation_t *block, int32_t raw,
                                             float *value);
PVTC_API int _pvtc_equation_dts_float_to_raw(const pvtc_equation_t *block, int32_t *raw,
                                             float value);
PVTC_API int _pvtc_convert_check(const pvtc_sensors_t *s, uint32_t mask, const void *out);

#ifdef __cplusplus
}
#endif

#endif /* PVTC_INTERNAL_OPS_H */
