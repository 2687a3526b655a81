/*
 * pvtc-driver: the simulator behind __pvtc_sim_transport and its value feeders. The hook tables,
 * the feeder record and the simulator's internal operations are exported for the library's own
 * tools and tests; a caller of the simulated transport needs only pvtc.h, and this header for
 * the feeder operations when it looks at the host temperature file itself.
 */
#ifndef PVTC_SIM_H
#define PVTC_SIM_H

#include "pvtc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

/* Hook table of one kind of register block of the simulator's address map. */
typedef struct pvtc_sim_interface {
    int (*reset)(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t slot);
    int (*read)(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t slot, uint32_t offset);
    int (*write)(pvtc_sim_context_t *ctx, uintptr_t block, uint32_t slot, uint32_t offset,
                 uint32_t value);
    int (*tick)(pvtc_sim_context_t *ctx, uint8_t *line);
    int (*set)(pvtc_sim_context_t *ctx, uint32_t type, uint32_t slot, uint8_t instance,
               uint8_t channel, uint32_t raw, uint16_t fault);
} pvtc_sim_interface_t;

/* Threshold alarm of a simulated instance or channel: first > second is a high alarm (armed at or
 * below second, fires at or above first), first < second a low alarm, first = second never
 * fires. */
typedef struct pvtc_alarm {
    uint8_t armed;
    uint32_t first;
    uint32_t second;
} pvtc_alarm_t;

/* Events of one simulated instance after a tick: PVTC_IRQ_ bits, and (multi-channel groups) the
 * channels whose alarm A or B fired. */
typedef struct pvtc_sim_events {
    uint32_t events;
    uint32_t alarm_a_channels;
    uint32_t alarm_b_channels;
} pvtc_sim_events_t;

/* Value feeder modes. */
#define PVTC_FEEDER_TABLE 0u            /* the table entry at the feeder's index */
#define PVTC_FEEDER_RANDOM 1u           /* a pseudo-random code in [minimum, maximum) */
#define PVTC_FEEDER_SWEEP 3u            /* a triangular sweep between minimum and maximum */
#define PVTC_FEEDER_HOST_TEMPERATURE 4u /* the host temperature as a TS raw code */

/* Value feeder record (108 bytes). */
typedef struct pvtc_feeder {
    uint32_t id;           /* 0: sensor type */
    uint32_t mode;         /* 4: PVTC_FEEDER_ mode */
    uint8_t owner;         /* 8 */
    uint8_t index;         /* 9 */
    uint32_t minimum;      /* 12 */
    uint32_t maximum;      /* 16 */
    uint32_t reserved0;    /* 20 */
    int32_t table[16];     /* 24 */
    uint8_t rising;        /* 88 */
    uint32_t current;      /* 92 */
    uint32_t reserved1[2]; /* 96 */
    uint32_t initialised;  /* 104 */
} pvtc_feeder_t;

/* ------------------------------------------------------------------------ */
/* Hook tables                                                              */
/* ------------------------------------------------------------------------ */

extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_common_interface;
extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_ts_cmn_interface;
extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_pd_cmn_interface;
extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_vm_cmn_interface;
extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_dts_cmn_interface;
extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_ts_interface;
extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_pd_interface;
extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_vm_interface;
extern PVTC_API const pvtc_sim_interface_t __pvtc_sim_dts_interface;

/* ------------------------------------------------------------------------ */
/* Value feeders                                                            */
/* ------------------------------------------------------------------------ */

/* Results of the feeder operations. */
#define PVTC_FEEDER_OK 0      /* success */
#define PVTC_FEEDER_EINVAL 1  /* missing argument, unsupported mode, unusable range or index */
#define PVTC_FEEDER_EID 3     /* feeder id above 3 */
#define PVTC_FEEDER_ENOFILE 4 /* no host temperature file */
#define PVTC_FEEDER_ENUMBER 5 /* the host temperature file holds no number */

/* Takes a user of the process-wide host temperature file: closes the file, looks again for the
 * first thermal zone (/sys/class/thermal/thermal_zone<n>, n from 0 up to the first missing zone,
 * at most 31) whose type is exactly the line x86_pkg_temp, soc_dts0 or soc_dts1, and opens its
 * temp file. Returns PVTC_FEEDER_OK when a file is open, PVTC_FEEDER_ENOFILE when none was
 * found. Every call, whatever its result, is paired with one _pvtc_feeder_close (the simulated
 * transport pairs its own). */
PVTC_API int _pvtc_feeder_open(void);
/* Gives a user back; the file is closed when the last user is gone. Returns PVTC_FEEDER_OK. */
PVTC_API int _pvtc_feeder_close(void);
/* Stores the feeder's next raw code in *raw, as its mode says (the host temperature for TS
 * feeders only). The sweep position and direction live in the record. Returns a PVTC_FEEDER_
 * result. */
PVTC_API int _pvtc_feeder_get_sensor_value(pvtc_feeder_t *feeder, uint32_t *raw);

/* ------------------------------------------------------------------------ */
/* Simulator internals                                                      */
/* ------------------------------------------------------------------------ */

/* ctx is a bound simulator context (pvtc_t.sim_context); slot a group slot
 * of its parameter block. Statuses: PVTC_EINVAL for an unknown context, slot, instance, channel
 * or register offset. */
/* Register memory address of the common block, a slot's common block, an instance's block. */
PVTC_API uintptr_t _pvtc_sim_addr_common(const pvtc_sim_context_t *ctx);
PVTC_API uintptr_t _pvtc_sim_addr_sensor_common(const pvtc_sim_context_t *ctx, uint32_t slot);
PVTC_API uintptr_t _pvtc_sim_addr_sensor_instance(const pvtc_sim_context_t *ctx, uint32_t slot,
                                                  uint32_t instance);
/* Recomputes the interrupt status of an instance from its enable registers and events, and its
 * bit in the type's raw and masked status registers. PVTC_NOT_OK without ctx or events. */
PVTC_API int _pvtc_sim_irq_update(pvtc_sim_context_t *ctx, uint32_t slot, uint32_t instance,
                                  uint8_t multi_channel, const pvtc_sim_events_t *events);
/* The interrupt line of a sensor type: 1 when its masked status is not 0 and its bit of the
 * global interrupt enable register is set, else 0. */
PVTC_API int _pvtc_sim_irq_process(pvtc_sim_context_t *ctx, uint32_t type);
/* Feeds value to an alarm; 1 when it fires (and disarms), else 0. */
PVTC_API int _pvtc_sim_alarm_check(pvtc_alarm_t *alarm, uint32_t value);

/* The simulated sensor instances, one family of operations per type (ts, pd, vm, dts). Sensor
 * registers as SDIF reaches them: control_write (register 0), write (any register; register 3
 * gives PVTC_E_NO_IMPLEMENTED), read (into the instance's read-back register). reset clears the
 * instance's sensor state. set_manual_value makes the instance convert `raw` from now on (its
 * feeder switches to table mode) with fault word `fault`. set_alarm programs alarm 0 (A) or 1 (B)
 * of a channel from a threshold register word (first threshold in bits 16-31). process runs one
 * tick of the instance: 1 when it made a measurement conversion, else 0. irq_set raises events,
 * irq_clear marks events to be cleared at the next tick; irq_alarm_set and irq_alarm_clear do
 * the same with the alarm channels of alarm 0 (A) or 1 (B) of the multi-channel types. */
#define PVTC_SIM_SENSOR_OPERATIONS(t)                                                            \
    PVTC_API int _pvtc_sim_sensor_##t##_control_write(pvtc_sim_context_t *ctx, uint32_t slot,    \
                                                      uint32_t instance, uint32_t data);         \
    PVTC_API int _pvtc_sim_sensor_##t##_write(pvtc_sim_context_t *ctx, uint32_t slot,            \
                                              uint32_t instance, uint32_t reg, uint32_t data);   \
    PVTC_API int _pvtc_sim_sensor_##t##_read(pvtc_sim_context_t *ctx, uint32_t slot,             \
                                             uint32_t instance, uint32_t reg);                   \
    PVTC_API int _pvtc_sim_sensor_##t##_reset(pvtc_sim_context_t *ctx, uint32_t slot,            \
                                              uint32_t instance);                                \
    PVTC_API int _pvtc_sim_sensor_##t##_set_manual_value(pvtc_sim_context_t *ctx, uint32_t slot, \
                                                         uint32_t instance, uint32_t channel,    \
                                                         uint32_t raw, uint16_t fault);          \
    PVTC_API int _pvtc_sim_sensor_##t##_set_alarm(pvtc_sim_context_t *ctx, uint32_t slot,        \
                                                  uint32_t instance, uint32_t channel,           \
                                                  uint32_t alarm, uint32_t word);                \
    PVTC_API int _pvtc_sim_sensor_##t##_process(pvtc_sim_context_t *ctx, uint32_t slot,          \
                                                uint32_t instance);                              \
    PVTC_API int _pvtc_sim_sensor_##t##_irq_set(pvtc_sim_context_t *ctx, uint32_t slot,          \
                                                uint32_t instance, uint32_t events);             \
    PVTC_API int _pvtc_sim_sensor_##t##_irq_clear(pvtc_sim_context_t *ctx, uint32_t slot,        \
                                                  uint32_t instance, uint32_t events);
#define PVTC_SIM_ALARM_CHANNEL_OPERATIONS(t)                                                    \
    PVTC_API int _pvtc_sim_sensor_##t##_irq_alarm_set(pvtc_sim_context_t *ctx, uint32_t slot,   \
                                                      uint32_t instance, uint32_t alarm,        \
                                                      uint32_t channels);                       \
    PVTC_API int _pvtc_sim_sensor_##t##_irq_alarm_clear(pvtc_sim_context_t *ctx, uint32_t slot, \
                                                        uint32_t instance, uint32_t alarm,      \
                                                        uint32_t channels);
PVTC_SIM_SENSOR_OPERATIONS(ts)
PVTC_SIM_SENSOR_OPERATIONS(pd)
PVTC_SIM_SENSOR_OPERATIONS(vm)
PVTC_SIM_SENSOR_OPERATIONS(dts)
PVTC_SIM_ALARM_CHANNEL_OPERATIONS(vm)
PVTC_SIM_ALARM_CHANNEL_OPERATIONS(dts)
#undef PVTC_SIM_SENSOR_OPERATIONS
#undef PVTC_SIM_ALARM_CHANNEL_OPERATIONS

/* ------------------------------------------------------------------------ */
/* Layout guards                                                            */
/* ------------------------------------------------------------------------ */

#ifdef __cplusplus
#define PVTC_SIM_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PVTC_SIM_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
PVTC_SIM_LAYOUT_ASSERT(sizeof(pvtc_feeder_t) == 108, "pvtc_feeder_t is 108 bytes");
PVTC_SIM_LAYOUT_ASSERT(sizeof(pvtc_sim_interface_t) == 40, "pvtc_sim_interface_t is 5 references");
#undef PVTC_SIM_LAYOUT_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* PVTC_SIM_H */
