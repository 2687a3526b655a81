/*
 * pvtc-driver: access library for a PVT sensor controller (TS, PD, VM and DTS
 * sensor groups) through a memory-mapped or a simulated register transport.
 *
 * Pure C interface; compiles as C11 and as C++. The library allocates nothing:
 * every handle, buffer and (for the simulator) the register memory is owned by
 * the caller. The record layouts below are binding (little-endian, natural
 * alignment of a 64-bit platform); the size checks at the end guard them.
 *
 * This header is the driver's interface. The library also exports its inner
 * parts for its own tools and tests: the simulator and the value feeders
 * (pvtc_sim.h) and the internal operations named with a leading underscore
 * (pvtc_internal_ops.h).
 */
#ifndef PVTC_H
#define PVTC_H

#include <stddef.h>
#include <stdint.h>

#if defined(PVTC_BUILDING_LIBRARY)
#define PVTC_API __attribute__((visibility("default")))
#else
#define PVTC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Versions, status codes                                                   */
/* ------------------------------------------------------------------------ */

#define PVTC_LIBRARY_VERSION 0x10102u

/* Status codes: 0 success, a negative code otherwise. "Named only": no operation returns it. */
#define PVTC_OK 0                       /* success */
#define PVTC_EINVAL (-127)              /* missing argument or record, value out of range */
#define PVTC_EBADCONF (-126)            /* unusable blocks/factor row/sim block; no free context */
#define PVTC_ENODEVADDR (-125)          /* configuration without base address */
#define PVTC_ETIMEOUT (-124)            /* SDIF or readout wait budget spent */
#define PVTC_E_NO_IMPLEMENTED (-123)    /* transport entry missing; group item not implemented */
#define PVTC_EINIT (-122)               /* scratch test failed; simulator context already bound */
#define PVTC_E_INVALID_ALARM (-121)     /* named only */
#define PVTC_E_NO_PERIPHERAL (-120)     /* named only */
#define PVTC_E_NO_IRQ_SRC (-119)        /* named only */
#define PVTC_E_UNKNOWN_VERSION (-118)   /* transport without version; DTS block of other version */
#define PVTC_E_INVALID_GROUP (-117)     /* sensor handle or its group missing */
#define PVTC_E_INVALID_PVTC (-116)      /* controller handle missing */
#define PVTC_E_INVALID_CONFIG (-115)    /* interrupt configuration refused; read-back differs */
#define PVTC_E_INVALID_PARAM (-114)     /* output, channel, instance mask or wait step invalid */
#define PVTC_E_INVALID_STATE (-113)     /* sensor in the wrong state */
#define PVTC_IP_FAULT (-112)            /* read-back shows the fault bit */
#define PVTC_INVAL_IP_DATA (-111)       /* read-back without valid bit; over 24 instances */
#define PVTC_SDA_EAUTOENBL (-110)       /* named only */
#define PVTC_SDA_ESERIALACTV (-109)     /* named only */
#define PVTC_E_GROUPS_NUMBER (-108)     /* group index beyond the groups of that type */
#define PVTC_E_SENSOR_IN_USE (-107)     /* instances already held by another sensor */
#define PVTC_E_SENSOR_TYPE (-106)       /* sensor type above 3 */
#define PVTC_E_SENSOR_NUMBER (-105)     /* empty instance mask, or instances beyond the group */
#define PVTC_E_SENSOR_REINIT (-104)     /* group already configured with other clock dividers */
#define PVTC_E_SENSOR_SIGNATURE (-103)  /* signature and inverted signature disagree */
#define PVTC_E_SENSOR_RESOLUTION (-102) /* resolution the sensor type does not have */
#define PVTC_E_INVALID_CHANNEL (-101)   /* empty channel mask, or channel not in the mask */
#define PVTC_INTERNALERR (-100)         /* named only */
#define PVTC_INCORRECT_ADDRESS (-99)    /* register access outside the register map */
#define PVTC_LAST_ERROR (-98)           /* named only */
#define PVTC_NOT_OK (-97)               /* simulator interrupt update without context or events */

/* Number of entries of error_name: the 31 codes -127..-97 and "PVTC_OK = 0". */
#define PVTC_ERROR_NAME_COUNT 32
/* Text of pvtc_error_string for a negative code that has no name. */
#define PVTC_UNKNOWN_ERROR_TEXT "PVTC_UNKNOWN_ERROR"

/* ------------------------------------------------------------------------ */
/* Sensor types and limits                                                  */
/* ------------------------------------------------------------------------ */

typedef enum pvtc_peripheral {
    PVTC_SENSOR_TS = 0,
    PVTC_SENSOR_PD = 1,
    PVTC_SENSOR_VM = 2,
    PVTC_SENSOR_DTS = 3,
    PVTC_SENSOR_TYPES = 4,
    PVTC_SENSOR_CLOSED = 5
} pvtc_peripheral_t;

#define PVTC_MAX_GROUPS 3
#define PVTC_MAX_INSTANCES 24
#define PVTC_CHANNELS_PER_INSTANCE 16
#define PVTC_FACTOR_ROWS 16
#define PVTC_PD_COUNTER_ENTRIES 32

/* Sensor handle states. */
#define PVTC_STATE_FREE 0u
#define PVTC_STATE_OPENED 1u
#define PVTC_STATE_CONFIGURED 2u
#define PVTC_STATE_RUNNING 3u
#define PVTC_STATE_GROUP_READOUT 4u

/* Value record flags. */
#define PVTC_VALUE_VALID 0x01u
#define PVTC_VALUE_READ_FAILED 0x02u
#define PVTC_VALUE_FAULT 0x04u
#define PVTC_VALUE_DATA_READY 0x08u
#define PVTC_VALUE_SIGNATURE 0x20u

/* Interrupt sources of pvtc_irq_cfg_t and events of pvtc_irq_status_t (flags), one bit each. */
#define PVTC_IRQ_FAULT 0x01u      /* the sample shows the fault bit */
#define PVTC_IRQ_DATA_READY 0x02u /* a conversion finished */
#define PVTC_IRQ_ALARM_A 0x04u    /* alarm A fired (multi-channel groups: on a channel) */
#define PVTC_IRQ_ALARM_B 0x08u    /* alarm B fired (multi-channel groups: on a channel) */
#define PVTC_IRQ_SOURCES 0x0Fu    /* every source; a record with another bit is refused */

struct pvtc;
struct pvtc_sensors;
struct pvtc_sim_context;
typedef struct pvtc pvtc_t;
typedef struct pvtc_sensors pvtc_sensors_t;
/* Simulator context: one of two in the library's static storage, bound to one controller handle
 * from the simulated transport's init to its close. Opaque to callers. */
typedef struct pvtc_sim_context pvtc_sim_context_t;

/* ------------------------------------------------------------------------ */
/* Equation block, counter parameters, factor rows                          */
/* ------------------------------------------------------------------------ */

/* One (a, s) byte pair of a PD counter parameter table (32 entries). */
typedef struct pvtc_pd_counter_param {
    uint8_t a;
    uint8_t s;
} pvtc_pd_counter_param_t;

struct pvtc_equation;
typedef int (*pvtc_raw_to_float_fn)(const struct pvtc_equation *block, int32_t raw, float *value);
typedef int (*pvtc_float_to_raw_fn)(const struct pvtc_equation *block, int32_t *raw, float value);

/* Equation block (56 bytes); the first 32 bytes depend on the sensor type. */
typedef struct pvtc_equation {
    union {
        struct {
            float a;            /* 0: offset */
            float b;            /* 4: slope */
            uint8_t resolution; /* 8: 8, 10 or 12 */
        } ts;
        struct {
            float vref;         /* 0 */
            float carried1;     /* 4: not used by the equations */
            float carried2;     /* 8: not used by the equations */
            uint8_t resolution; /* 12: 8, 10, 12 or 14 */
        } vm;
        struct {
            uint32_t frequency;                     /* 0: reference frequency, Hz */
            uint32_t reserved0;                     /* 4 */
            uint8_t ip_config;                      /* 8 */
            uint8_t selection;                      /* 9: counter selection m */
            const pvtc_pd_counter_param_t *counter; /* 16: 32-entry table */
            uint8_t reg2;                           /* 24: register-2 setting (bits 0-3) */
        } pd;
        struct {
            uint8_t version; /* 0: must be 1 */
            float a0;        /* 4 */
            float a1;        /* 8 */
            float b0;        /* 12 */
            float b1;        /* 16 */
            uint8_t ip20;    /* 20 */
            uint8_t ip21;    /* 21 */
            uint8_t reg6;    /* 22 */
            uint8_t reserved23;
            uint8_t coeff_set; /* 24: 0 or 1 */
        } dts;
        uint8_t raw[32];
    } p;
    uint32_t reg5_multiplier;          /* 32 */
    uint32_t wait_budget;              /* 36: per-instance budget of readout mode 2 */
    pvtc_raw_to_float_fn raw_to_float; /* 40 */
    pvtc_float_to_raw_fn float_to_raw; /* 48 */
} pvtc_equation_t;

/* Factor row (64 bytes) of __pvtc_factors. */
typedef struct pvtc_factor {
    uint32_t type;      /* 0 */
    uint32_t signature; /* 4 */
    pvtc_equation_t eq; /* 8 */
} pvtc_factor_t;

/* ------------------------------------------------------------------------ */
/* Transport, configuration, simulator parameters                           */
/* ------------------------------------------------------------------------ */

/* Transport table (64 bytes). init, read32, write32 and wait are required. */
typedef struct pvtc_transport {
    uint32_t version;       /* 0 */
    uint32_t wait_step;     /* 4: largest number of wait units of one wait call */
    int (*init)(pvtc_t *h); /* 8 */
    int (*read32)(pvtc_t *h, uint32_t offset, uint32_t *value); /* 16 */
    int (*write32)(pvtc_t *h, uint32_t offset, uint32_t value); /* 24 */
    int (*close)(pvtc_t *h);                                    /* 32 */
    int (*wait)(pvtc_t *h, uint32_t units);                     /* 40 */
    int (*set_test_value)(pvtc_t *h, uint32_t type, uint32_t group, uint8_t instance,
                          uint8_t channel, uint16_t fault, float value); /* 48 */
    int (*set_test_value_raw)(pvtc_t *h, uint32_t type, uint32_t group, uint8_t instance,
                              uint8_t channel, uint32_t raw, uint16_t fault); /* 56 */
} pvtc_transport_t;

/* One group slot of the simulator parameter block. */
typedef struct pvtc_sim_slot {
    uint32_t type;
    uint32_t instances;
    uint32_t signature;
} pvtc_sim_slot_t;

/* Simulator parameter block (64 bytes), named by the configuration of a simulated controller
 * and copied by its open. The simulator places the groups in slot order and reports slot k's
 * instances in byte k of the IP configuration register, while the driver reads byte 0 as TS
 * (or DTS), byte 1 as PD and byte 2 as VM and places the groups in the type order TS, PD, VM,
 * DTS; so the block must list TS, PD, VM in that order (fewer groups use the first slots), or
 * DTS alone with a configuration whose first kind is not 0. Instances: 1 to 8 per TS, VM or
 * DTS slot, 1 to 24 per PD slot. Any other block is refused by the open (PVTC_EBADCONF). */
typedef struct pvtc_sim_params {
    uint32_t groups;            /* 0: 1 to 3 */
    pvtc_sim_slot_t slot[3];    /* 4 + 12k */
    uint32_t id_field0;         /* 40 */
    uint32_t id_field1;         /* 44 */
    uint32_t id_field2;         /* 48 */
    uint32_t id_field3;         /* 52 */
    void (*irq_callback)(void); /* 56: may be none */
} pvtc_sim_params_t;

/* Controller configuration (40 bytes), copied into the handle by pvtc_open. */
typedef struct pvtc_config {
    uint32_t first_kind;               /* 0: low byte 0 = byte 0 of IP config counts TS, else DTS */
    uint32_t sdif_budget;              /* 4: SDIF wait budget in transport wait units */
    uint32_t reserved;                 /* 8: not read */
                                       /* 12: 4 bytes that carry nothing and are not read */
    const pvtc_transport_t *transport; /* 16: none selects __pvtc_direct_transport */
    const pvtc_sim_params_t *sim_params; /* 24: simulated transport only */
    void *base;                          /* 32: register window or register memory */
} pvtc_config_t;

/* ------------------------------------------------------------------------ */
/* Controller handle                                                        */
/* ------------------------------------------------------------------------ */

/* Configuration words last written to the sensor registers of one instance. */
typedef struct pvtc_ip_shadow {
    uint32_t reg1; /* 0: sensor register 1 */
    uint8_t reg6;  /* 4: sensor register 6 */
    uint32_t reg2; /* 8: 24-bit word of sensor register 2 */
} pvtc_ip_shadow_t;

/* Group record (1720 bytes, inside the handle). Addresses are absolute. */
typedef struct pvtc_group {
    uint32_t type;                               /* 0 */
    uint8_t multi_channel;                       /* 4 */
    uint8_t index;                               /* 5: index within its type */
    uint32_t instances;                          /* 8 */
    uint8_t channels[PVTC_MAX_INSTANCES];        /* 12 */
    uint32_t in_use;                             /* 36 */
    uint32_t signature;                          /* 40 */
    pvtc_equation_t eq[PVTC_MAX_INSTANCES];      /* 48 */
    pvtc_ip_shadow_t shadow[PVTC_MAX_INSTANCES]; /* 1392 */
    uint8_t configured;                          /* 1680 */
    uint32_t sclk;                               /* 1684 */
    uint32_t div_low;                            /* 1688 */
    uint32_t div_high;                           /* 1692 */
    uintptr_t common_addr;                       /* 1696 */
    uintptr_t instance0_addr;                    /* 1704 */
    uint32_t stride;                             /* 1712 */
} pvtc_group_t;

/* Controller handle (5288 bytes). Zero it before its first pvtc_open. */
struct pvtc {
    pvtc_config_t cfg;                    /* 0 */
    void *base;                           /* 40: bound by the transport's init */
    uint32_t group_count;                 /* 48 */
    uint32_t groups_per_type[5];          /* 52 */
    pvtc_group_t groups[PVTC_MAX_GROUPS]; /* 72 */
    pvtc_group_t *group_ref[6];           /* 5232: indexed by type + index */
    pvtc_sim_context_t *sim_context;      /* 5280 */
};

/* Sensor handle (56 bytes). Zero it before pvtc_sensor_open. */
struct pvtc_sensors {
    uint32_t type;               /* 0 */
    pvtc_t *pvtc;                /* 8 */
    pvtc_group_t *group;         /* 16 */
    uint32_t mask;               /* 24 */
    uint32_t complement;         /* 28 */
    uint32_t state;              /* 32 */
    const pvtc_factor_t *factor; /* 40 */
    uint8_t instance_count;      /* 48 */
    uint8_t channel_count;       /* 49 */
    uint32_t channel_mask;       /* 52 */
};

/* ------------------------------------------------------------------------ */
/* Information, values, interrupts                                          */
/* ------------------------------------------------------------------------ */

typedef struct pvtc_info_group {
    uint32_t type;                        /* 0 */
    uint8_t instances;                    /* 4 */
    uint8_t channels[PVTC_MAX_INSTANCES]; /* 5 */
} pvtc_info_group_t;

/* Information record (116 bytes), filled by pvtc_open. */
typedef struct pvtc_info {
    uint32_t id_field0;                       /* 0: bits 0-4 of common register 0 */
    uint32_t id_field1;                       /* 4: bits 5-9 */
    uint32_t id_field2;                       /* 8: bits 12-17 */
    uint32_t id_field3;                       /* 12: bits 18-31 */
    uint8_t groups;                           /* 16 */
    pvtc_info_group_t group[PVTC_MAX_GROUPS]; /* 20 + 32k */
} pvtc_info_t;

/* Value record (8 bytes), one per instance and channel. */
typedef struct pvtc_sensor_value {
    uint32_t value;   /* 0: bits 0-15 of the sample register */
    uint8_t instance; /* 4 */
    uint8_t channel;  /* 5 */
    uint8_t flags;    /* 6 */
} pvtc_sensor_value_t;

/* Threshold entry (8 bytes): register value = first * 65536 + second. */
typedef struct pvtc_irq_threshold {
    uint16_t first;     /* 0 */
    uint16_t reserved0; /* 2 */
    uint16_t second;    /* 4 */
    uint16_t reserved1; /* 6 */
} pvtc_irq_threshold_t;

/* Interrupt configuration (32 bytes). */
typedef struct pvtc_irq_cfg {
    uint32_t sources;                       /* 0: PVTC_IRQ_ bits */
    uint32_t alarm_a_channels;              /* 4 */
    uint32_t alarm_b_channels;              /* 8 */
    uint8_t unmask;                         /* 12 */
    const pvtc_irq_threshold_t *thresholds; /* 16 */
    uint32_t threshold_count;               /* 24 */
} pvtc_irq_cfg_t;

/* Interrupt status (12 bytes). */
typedef struct pvtc_irq_status {
    uint8_t flags;             /* 0: PVTC_IRQ_ bits */
    uint8_t zero[3];           /* 1 */
    uint32_t alarm_a_channels; /* 4 */
    uint32_t alarm_b_channels; /* 8 */
} pvtc_irq_status_t;

/* Min/max record (8 bytes). */
typedef struct pvtc_minmax {
    uint8_t instance;     /* 0 */
    uint8_t channel;      /* 1 */
    uint8_t untouched[2]; /* 2: left as the caller had them */
    uint32_t minmax;      /* 4: minimum bits 0-15, maximum bits 16-31 */
} pvtc_minmax_t;

/* ------------------------------------------------------------------------ */
/* Exported data                                                            */
/* ------------------------------------------------------------------------ */

/* Names of the status codes -127 to -97, then "PVTC_OK = 0" (see pvtc_error_string). */
extern PVTC_API const char *const error_name[PVTC_ERROR_NAME_COUNT];
/* Ready-made configurations of the memory-mapped transport: first kind 0 (byte 0 of the IP
 * configuration counts TS instances) or 1 (DTS), SDIF budget 5000, no base. Copy one and set
 * base to the mapped register window before pvtc_open. */
extern PVTC_API const pvtc_config_t __pvtc_config_direct_ts;
extern PVTC_API const pvtc_config_t __pvtc_config_direct_dts;
/* Memory-mapped transport, the one a configuration without transport selects: one 32-bit load
 * or store per access at base + offset; waits sleep in steps of 1000 microseconds. */
extern PVTC_API const pvtc_transport_t __pvtc_direct_transport;
/* Simulated transport: a register-level model of the controller over the caller's register
 * memory, with simulated time (wait step 1; one tick per wait unit). Its configuration names a
 * parameter block (pvtc_sim_params_t) and the register memory at base. The memory is trusted,
 * as the memory-mapped transport trusts its window: it must hold the address map, from base to
 * the end of the last slot's last instance block: the 128-byte common block, then per slot its
 * common block aligned to 128 (TS, PD) or 512 (VM, DTS) on the absolute address, and one block
 * per instance of 64 (TS, PD) or 512 (VM, DTS) bytes. For a base that is a multiple of 4 this
 * is at most
 *   128 + the sum over the slots of (unit - 4 + stride x (instances + 1))
 * bytes: 7668 for {TS 8, PD 24, VM 8}, the PVT plug-in's controller, whose 12000-byte memory
 * holds it (with a base 352 bytes past a multiple of 512 that map ends at 7328). At most two
 * simulated controllers are open at a time (a third open gives PVTC_EBADCONF); closing one
 * frees its context and the handle's reference to it, so the handle may be opened again. */
extern PVTC_API const pvtc_transport_t __pvtc_sim_transport;
/* Factor rows: the equation block of each sensor type and signature; configuration chooses the
 * row of the signature a group reports. */
extern PVTC_API const pvtc_factor_t __pvtc_factors[PVTC_FACTOR_ROWS];
/* PD counter parameter table with every entry 0, the one the PD factor rows name. */
extern PVTC_API const pvtc_pd_counter_param_t
    pvtc_default_pd_counter_params[PVTC_PD_COUNTER_ENTRIES];

/* ------------------------------------------------------------------------ */
/* Operations                                                               */
/*                                                                          */
/* Every operation returns PVTC_OK (0) or one of the negative status codes  */
/* above; where several checks fail, the first in the order listed decides. */
/* Arguments and handle states are checked before any register is touched,  */
/* except where an operation says otherwise (pvtc_sensor_stop).             */
/* A failed register access ends an operation with the transport's status,  */
/* unchanged; what was written before it stays written. Handles, records    */
/* and buffers belong to the caller; the library keeps no reference to a    */
/* record or buffer after the call, only the links between its handles      */
/* (a sensor handle names its controller handle and a group record inside   */
/* it).                                                                     */
/*                                                                          */
/* Threads: calls on one controller and its sensors must not overlap. The   */
/* simulator's state is process-wide and shared by every simulated          */
/* controller (its two contexts and their sensor state, the value feeders'  */
/* host temperature file and pseudo-random generator): one thread at a time */
/* may use the simulator, whatever controller it calls on. The library      */
/* locks nothing but the claim of a simulator context by an open and its    */
/* release by a close, so that these never hand one context to two          */
/* controllers.                                                             */
/*                                                                          */
/* Sensor handle states: 0 free (zeroed or closed), 1 opened, 2 configured, */
/* 3 running, 4 after a group readout (pvtc_group_get items 0 and 2).       */
/* ------------------------------------------------------------------------ */

/* Name of a status code: "PVTC_OK" for 0 and above, the code's name for -127 to -97,
 * "PVTC_OK = 0" for -96 and PVTC_UNKNOWN_ERROR_TEXT for any other code. The text is static. */
PVTC_API const char *pvtc_error_string(int code);

/* --- Controller ---------------------------------------------------------- */

/* Opens controller h: copies *cfg into h (none selects the memory-mapped transport), binds
 * the transport, forms and places the sensor groups from the IP configuration register and
 * proves register access with a scratch write and read-back. info, when given, receives the
 * identification fields and the groups found.
 * h: zeroed before its first open; may be opened again (memory-mapped transport), which
 * resets every group's clock, signature and in-use instances. The simulated transport refuses
 * to open a handle it still serves (PVTC_EINIT) until it is closed.
 * Returns PVTC_E_INVALID_PVTC without h; PVTC_EINVAL without cfg; PVTC_E_NO_IMPLEMENTED when
 * the transport lacks init, read32, write32 or wait; PVTC_E_INVALID_PARAM for a wait step of
 * 0; the status of init; PVTC_INVAL_IP_DATA when a group claims more than 24 instances;
 * PVTC_EINIT when the scratch test fails; the status of the identification read.
 * An open refused before or by init leaves a handle that was open as it was: its controller
 * stays usable. A failure after init closes the transport again (when it has close), so
 * nothing it bound is kept; h is then unusable until opened again. */
PVTC_API int pvtc_open(pvtc_t *h, const pvtc_config_t *cfg, pvtc_info_t *info);

/* Closes the transport of h. Sensor handles are not touched.
 * Returns PVTC_E_INVALID_PVTC without h; PVTC_E_NO_IMPLEMENTED without a transport or when
 * it has no close; otherwise the status of close. */
PVTC_API int pvtc_close(pvtc_t *h);

/* Version of the library, PVTC_LIBRARY_VERSION. */
PVTC_API uint32_t pvtc_library_version(void);

/* Version of the transport bound to h; PVTC_E_INVALID_PVTC without h; PVTC_E_UNKNOWN_VERSION
 * without a transport (before the first open) or for version 0. */
PVTC_API int pvtc_transport_version(const pvtc_t *h);

/* Lets `units` wait units pass in transport-sized steps (microseconds on the memory-mapped
 * transport, ticks on the simulator). stop, when given, is looked at before every step: a
 * non-zero value ends the wait with PVTC_OK. left, when given, receives the units not waited.
 * Returns PVTC_E_INVALID_PVTC without h; PVTC_E_NO_IMPLEMENTED without a transport or wait;
 * otherwise the status of the last step. */
PVTC_API int pvtc_wait(pvtc_t *h, uint32_t units, const uint32_t *stop, uint32_t *left);

/* --- Registers ----------------------------------------------------------- */

/* One 32-bit register access at a byte offset from the bound base. The offset must be a
 * multiple of 4 inside the register map placed by the last open, else PVTC_INCORRECT_ADDRESS.
 * Returns PVTC_E_INVALID_PVTC without h; PVTC_E_INVALID_PARAM without value (read);
 * PVTC_E_NO_IMPLEMENTED without a transport; otherwise the transport's status. */
PVTC_API int pvtc_read(pvtc_t *h, uint32_t offset, uint32_t *value);
PVTC_API int pvtc_write(pvtc_t *h, uint32_t offset, uint32_t value);

/* Byte offset of a register of the group common block, of an instance block, or of a channel
 * block, for group `index` of sensor type `type`; -1 when h is missing, the type is above 3,
 * the group, the instance or the channel does not exist (channel 0 always exists). */
PVTC_API int32_t pvtc_offset_sensor_common(const pvtc_t *h, uint32_t type, uint8_t index,
                                           uint32_t reg);
PVTC_API int32_t pvtc_offset_sensor_instance(const pvtc_t *h, uint32_t type, uint8_t index,
                                             uint32_t instance, uint32_t reg);
PVTC_API int32_t pvtc_offset_sensor_channel(const pvtc_t *h, uint32_t type, uint8_t index,
                                            uint32_t instance, uint32_t channel, uint32_t reg);

/* --- Sensors ------------------------------------------------------------- */

/* The sensor checks, with which every operation on a sensor handle s below begins unless it
 * says otherwise: PVTC_E_INVALID_GROUP without s or its group (a zeroed or closed handle);
 * PVTC_E_INVALID_PVTC without its controller handle; PVTC_E_SENSOR_TYPE for a type above 3. */

/* Takes the instances of `mask` of group `index` of sensor type `type` for sensor handle s.
 * s: state 0 (zeroed before its first open, or closed); moves to state 1. The instances stay
 * held until pvtc_sensor_close. s keeps a reference to h, which must outlive it.
 * Returns PVTC_EINVAL without h; PVTC_E_INVALID_GROUP without s; PVTC_E_INVALID_STATE when s
 * is not free; PVTC_E_SENSOR_TYPE for a type above 3; PVTC_E_GROUPS_NUMBER when h has no such
 * group; PVTC_E_SENSOR_NUMBER for an empty mask or instances beyond the group;
 * PVTC_E_SENSOR_IN_USE when another sensor holds one of the instances. */
PVTC_API int pvtc_sensor_open(pvtc_t *h, uint32_t type, uint8_t index, uint32_t mask,
                              pvtc_sensors_t *s);

/* Configures sensor s: sets the group clock (the first configuration of a group writes it;
 * later ones must give the same dividers), reads the group's signature once, chooses the
 * factor row of that signature and sensor type, and gives every instance its equation block
 * and IP configuration over SDIF, read back to prove it.
 * ipclk, sclk: IP clock and sensor clock in kHz; 2 x sclk <= ipclk < 512 x sclk.
 * blocks: none (every instance takes the factor row's block), one block for all instances
 * (block_count 1), or one per instance in ascending instance order (block_count = number of
 * instances). The blocks are copied into the group; the caller's stay unchanged and may be
 * released after the call. PD blocks must name a counter parameter table whose entry at the
 * selection holds a and s of at most 3.
 * channels: PD the counter selection, a power of two from 1 to 2^30; VM and DTS the channel
 * mask, channels 0 to 15 (0 leaves the sensor without a channel); TS ignored.
 * s: state 1 or above; moves to state 2 on success and keeps its state on failure (instances
 * done before a failure keep their new configuration).
 * Returns the sensor checks; PVTC_E_INVALID_STATE in state 0; PVTC_EBADCONF for a block count
 * of 0, above the instances, or neither 1 nor the instances, and for a PD block without a
 * usable counter parameter entry; PVTC_E_INVALID_PARAM for a PD selection that is not such a
 * power of two, or VM or DTS channels above 15; PVTC_EINVAL for clocks out of range (or a
 * failed clock write); PVTC_E_SENSOR_REINIT for dividers other than the group's; PVTC_IP_FAULT
 * or PVTC_INVAL_IP_DATA when the signature read-back has the fault bit or lacks the valid bit;
 * PVTC_E_SENSOR_SIGNATURE when the signature and its inverted twin disagree; PVTC_EINVAL when
 * no factor row has the signature and type; PVTC_E_SENSOR_RESOLUTION for a TS or VM resolution
 * the type lacks; PVTC_E_UNKNOWN_VERSION for a DTS block of a version other than 1;
 * PVTC_E_INVALID_CONFIG when a sensor register reads back other than written; register
 * statuses. */
PVTC_API int pvtc_sensor_configure(pvtc_sensors_t *s, uint32_t ipclk, uint32_t sclk,
                                   const pvtc_equation_t *blocks, uint32_t block_count,
                                   uint32_t channels);

/* Reads the IP configuration registers of `instance` back over SDIF and compares them with
 * what configuration last wrote (register 1; register 2 for PD; register 6 for DTS).
 * s: state 1 or above. Returns the sensor checks; PVTC_E_INVALID_STATE in state 0;
 * PVTC_E_INVALID_PARAM for an instance the sensor does not hold; PVTC_E_INVALID_CONFIG on a
 * difference; register statuses. */
PVTC_API int verify_cfg_registers(pvtc_sensors_t *s, uint32_t instance);

/* Starts one conversion (continuous 0) or continuous conversions of every instance of s,
 * after discarding samples left from an earlier conversion. Does not wait for a conversion.
 * s: state 2 or above; moves to state 3.
 * Returns the sensor checks; PVTC_E_INVALID_STATE below state 2; the status of the SDIF
 * exclusion write; PVTC_E_INVALID_CHANNEL for a sensor without channels; register statuses. */
PVTC_API int pvtc_sensor_run(pvtc_sensors_t *s, uint8_t continuous);

/* Collects the samples of s into out, one record per instance and channel: the record of
 * instance i, channel c is at index channels x (instances of s below i) + (channels of s
 * below c). Flags are or-ed into the records (bit 3 is assigned), so zero out first.
 * mode 1: only what is ready now (an instance without data ready keeps its records as they
 * were); mode 2: waits for every channel, each instance within its equation block's wait
 * budget between two of its channels; any other mode: reads every channel without waiting.
 * A sample that cannot be read marks its record (PVTC_VALUE_READ_FAILED); the readout goes on.
 * s: state 3; unchanged. out: count records, at least instances x channels.
 * Returns PVTC_EINVAL without out; the sensor checks; PVTC_E_INVALID_STATE outside state 3;
 * PVTC_EINVAL for too few records; PVTC_ETIMEOUT when an instance waited longer than its budget
 * (records read so far stay filled); register and wait statuses. */
PVTC_API int pvtc_sensor_get_values(pvtc_sensors_t *s, pvtc_sensor_value_t *out, uint32_t count,
                                    uint32_t mode);

/* Stops the conversions of s: with_stop_bit sends the stop command, else the idle command.
 * The group's SDIF exclusion register is written first (only the instances of s take SDIF
 * commands then), before the state is tested.
 * s: state 2 or above; unchanged (a readout may follow).
 * Returns the sensor checks; the status of the exclusion write; PVTC_E_INVALID_STATE below
 * state 2 (after that write); register statuses. */
PVTC_API int pvtc_sensor_stop(pvtc_sensors_t *s, uint8_t with_stop_bit);

/* Powers the instances of s down (no conversions until the next run).
 * s: state 2 or above; unchanged.
 * Returns the sensor checks; PVTC_E_INVALID_STATE below state 2 (nothing is written then);
 * register statuses. */
PVTC_API int pvtc_sensor_power_down(pvtc_sensors_t *s);

/* Aborts the SDIF traffic of the sensor's group. s: state 2 or above; unchanged.
 * Returns as pvtc_sensor_power_down. */
PVTC_API int pvtc_sensor_halt(pvtc_sensors_t *s);

/* Sets the group's sample counter control: stop counting, saturate at 65535 instead of
 * wrapping, freeze the sample registers (each taken from bit 0 of its argument).
 * s: state 2 or above; unchanged. Returns as pvtc_sensor_power_down. */
PVTC_API int pvtc_sensor_sample_counter_ctrl(pvtc_sensors_t *s, uint32_t stop, uint32_t saturate,
                                             uint32_t freeze);

/* Clears the group's sample counter. s: state 2 or above; unchanged.
 * Returns as pvtc_sensor_power_down. */
PVTC_API int pvtc_sensor_sample_counter_clear(pvtc_sensors_t *s);

/* Powers the instances of s down and releases them: their equation parameters are cleared,
 * every field of s is cleared and its type becomes PVTC_SENSOR_CLOSED (state 0, ready for
 * another pvtc_sensor_open). The group keeps its clock, signature and configured flag.
 * s: state 1 or above. In state 2 and above a failed power-down is returned and nothing is
 * released; a sensor in state 1 (never configured) is released whatever the power-down gave.
 * Returns the sensor checks; PVTC_E_INVALID_STATE in state 0; register statuses. */
PVTC_API int pvtc_sensor_close(pvtc_sensors_t *s);

/* --- Interrupts and group queries ---------------------------------------- */

/* Clears the pending interrupt events and alarm channels of every instance held by a sensor,
 * in every group of h. With global, the global interrupt enable register is cleared for the
 * time of the call and then restored (a failure on the way leaves it cleared).
 * Returns PVTC_E_INVALID_PVTC without h; PVTC_E_NO_IMPLEMENTED before the first open (no
 * transport); register statuses. */
PVTC_API int pvtc_clear_irqs(pvtc_t *h, uint8_t global);

/* Programs the interrupt sources, alarm channels, thresholds and masking of the instances of
 * s from cfg: one record for all instances (count 1) or one per instance in ascending order
 * (count = number of instances). Without cfg every instance of s is disabled, masked and its
 * thresholds cleared (count is not read). Pending events of the instances are cleared first.
 * Afterwards the type's mask register masks only instances without sources, and the type's
 * global enable bit is set exactly when an instance with sources is unmasked. With global,
 * that bit is cleared while the instances are programmed.
 * Every record is checked before any register is written: sources beyond PVTC_IRQ_SOURCES,
 * sources 0 with unmask, alarm channels outside the sensor's channels or not matching
 * PVTC_IRQ_ALARM_A and PVTC_IRQ_ALARM_B (multi-channel), alarms without a threshold list, or a
 * list of neither 1 entry nor one per alarm are refused with PVTC_E_INVALID_CONFIG and change
 * nothing. cfg is only read.
 * s: state 2 or above; unchanged.
 * Returns the sensor checks; PVTC_E_INVALID_STATE below state 2; PVTC_E_INVALID_CONFIG;
 * register statuses. */
PVTC_API int pvtc_sensor_irq_set(pvtc_sensors_t *s, const pvtc_irq_cfg_t *cfg, uint32_t count,
                                 uint8_t global);

/* Reads and clears the pending interrupt events of the instances of s into out, one record per
 * instance in ascending order while count lasts; an instance without a pending event gets a
 * zeroed record. With global, the type's global enable bit is cleared for the time of the call
 * and then restored (a failure on the way leaves it cleared).
 * s: state 2 or above; unchanged.
 * Returns the sensor checks; PVTC_E_INVALID_STATE below state 2; PVTC_E_INVALID_PARAM without
 * out or with count 0; register statuses. */
PVTC_API int pvtc_sensor_irq_get(pvtc_sensors_t *s, pvtc_irq_status_t *out, uint32_t count,
                                 uint8_t global);

/* Group readouts into out (count entries, size the buffer's size in bytes):
 *   item 0 DTS codes (DTS only): one u32 per instance of s; size = 4 x count;
 *   item 1 sample counter: out[0] := the group's counter register; size = 4 x count;
 *   item 2 fault words: one u32 per instance of s; size = 4 x count;
 *   item 3 min/max: one pvtc_minmax_t per instance and channel of s (instances, then channels
 *          ascending), each pair reset after it is read; size = 8 x count;
 *   item 5: out[0] := number of instances of s, out[1] := its instance mask; count 1, size 8;
 *   item 6: out[0] := number of channels of s, out[1] := its channel mask; count 1, size 8.
 * Items 0 and 2 run the instances once in a readout mode and return them to measurement: s
 * moves to state 4, and a readout needs a new pvtc_sensor_run. A fault bit in item 2 ends it
 * with PVTC_IP_FAULT, the instances left in fault-word mode until configured or read again.
 * s: state 2 or above.
 * Returns the sensor checks; PVTC_EINVAL without out; PVTC_E_NO_IMPLEMENTED for item 4 or above
 * 6; PVTC_EINVAL when count or size break the item's rule; PVTC_E_SENSOR_TYPE for item 0 on a
 * sensor other than DTS; PVTC_E_INVALID_STATE below state 2; PVTC_IP_FAULT; register
 * statuses. */
PVTC_API int pvtc_group_get(pvtc_sensors_t *s, uint32_t item, uint32_t *out, uint32_t count,
                            uint64_t size);

/* No group item can be set. Returns the sensor checks; PVTC_EINVAL without data; otherwise
 * PVTC_E_NO_IMPLEMENTED. */
PVTC_API int pvtc_group_set(pvtc_sensors_t *s, uint32_t item, const void *data);

/* --- Conversions --------------------------------------------------------- */

/* Converts between a raw code and a physical value (degrees Celsius, volts, hertz) with the
 * equation of the instance named by the single bit of `mask`: its equation block's function,
 * else its factor row's.
 * s: configured (state 2 or above).
 * Returns PVTC_E_INVALID_GROUP without s or its group; PVTC_E_INVALID_PARAM when the mask
 * names no instance of s or more than one, or without the output; PVTC_E_SENSOR_TYPE;
 * PVTC_EBADCONF before the first configuration; PVTC_E_INVALID_STATE below state 2;
 * PVTC_E_NO_IMPLEMENTED without a function; otherwise the function's status. */
PVTC_API int pvtc_convert_raw_to_float(pvtc_sensors_t *s, uint32_t mask, uint32_t raw,
                                       float *value);
PVTC_API int pvtc_convert_float_to_raw(pvtc_sensors_t *s, uint32_t mask, uint32_t *raw,
                                       float value);

/* Makes the transport report `value` (with fault word `fault`) for an instance and channel of
 * s, where the transport can (the simulator); the value is converted to a raw code first when
 * the transport takes raw codes.
 * Returns PVTC_EINVAL without s or its controller; PVTC_E_NO_IMPLEMENTED without a transport;
 * PVTC_E_INVALID_GROUP without a group; PVTC_E_INVALID_STATE below state 2;
 * PVTC_E_INVALID_GROUP when the group is not one of the controller's; conversion statuses;
 * PVTC_E_NO_IMPLEMENTED when the transport takes no test value; otherwise its status. */
PVTC_API int pvtc_set_sensor_test_value(pvtc_sensors_t *s, uint8_t instance, uint8_t channel,
                                        uint16_t fault, float value);

/* ------------------------------------------------------------------------ */
/* Layout guards                                                            */
/* ------------------------------------------------------------------------ */

#ifdef __cplusplus
#define PVTC_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PVTC_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
PVTC_LAYOUT_ASSERT(sizeof(pvtc_config_t) == 40, "pvtc_config_t is 40 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_t) == 5288, "pvtc_t is 5288 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_group_t) == 1720, "group record is 1720 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_sensors_t) == 56, "pvtc_sensors_t is 56 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_info_t) == 116, "pvtc_info_t is 116 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_sensor_value_t) == 8, "pvtc_sensor_value_t is 8 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_irq_cfg_t) == 32, "pvtc_irq_cfg_t is 32 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_irq_threshold_t) == 8, "pvtc_irq_threshold_t is 8 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_irq_status_t) == 12, "pvtc_irq_status_t is 12 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_minmax_t) == 8, "pvtc_minmax_t is 8 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_equation_t) == 56, "pvtc_equation_t is 56 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_factor_t) == 64, "pvtc_factor_t is 64 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_transport_t) == 64, "pvtc_transport_t is 64 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_sim_params_t) == 64, "pvtc_sim_params_t is 64 bytes");
PVTC_LAYOUT_ASSERT(sizeof(pvtc_pd_counter_param_t) * PVTC_PD_COUNTER_ENTRIES == 64,
                   "PD counter table is 64 bytes");
#undef PVTC_LAYOUT_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* PVTC_H */
