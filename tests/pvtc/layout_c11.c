/* The headers as a C11 caller sees them: record sizes and the offsets callers rely on. */
#include "pvtc.h"
#include "pvtc_internal_ops.h"
#include "pvtc_sim.h"

#include <stddef.h>

/* Each check fails the build rather than a test run when a header moves a field, and the message
   stringizes the type, field and expected offset so the failing check names itself. */
#define CHECK_OFFSET(type, field, off) \
    _Static_assert(offsetof(type, field) == (off), #type "." #field " at " #off)
#define CHECK_SIZE(type, size) _Static_assert(sizeof(type) == (size), #type " size " #size)

/* The first two fields take four bytes each and reserved spans 8 to 16. The three fields from 16
   on take eight bytes each, so the record ends at 40. */
CHECK_SIZE(pvtc_config_t, 40);
CHECK_OFFSET(pvtc_config_t, first_kind, 0);
CHECK_OFFSET(pvtc_config_t, sdif_budget, 4);
CHECK_OFFSET(pvtc_config_t, reserved, 8);
CHECK_OFFSET(pvtc_config_t, transport, 16);
CHECK_OFFSET(pvtc_config_t, sim_params, 24);
CHECK_OFFSET(pvtc_config_t, base, 32);

/* The groups span 72 to 5232, which is 5160 bytes or three 1720-byte groups. group_ref then takes
   48 bytes, and the 8-byte sim_context closes the record at 5288. */
CHECK_SIZE(pvtc_t, 5288);
CHECK_OFFSET(pvtc_t, cfg, 0);
CHECK_OFFSET(pvtc_t, base, 40);
CHECK_OFFSET(pvtc_t, group_count, 48);
CHECK_OFFSET(pvtc_t, groups_per_type, 52);
CHECK_OFFSET(pvtc_t, groups, 72);
CHECK_OFFSET(pvtc_t, group_ref, 5232);
CHECK_OFFSET(pvtc_t, sim_context, 5280);

/* eq spans 48 to 1392, which is 1344 bytes or 24 of the 56-byte equation records. shadow spans
   1392 to 1680, which is 24 of the 12-byte shadow records. */
CHECK_SIZE(pvtc_group_t, 1720);
CHECK_OFFSET(pvtc_group_t, type, 0);
CHECK_OFFSET(pvtc_group_t, multi_channel, 4);
CHECK_OFFSET(pvtc_group_t, index, 5);
CHECK_OFFSET(pvtc_group_t, instances, 8);
CHECK_OFFSET(pvtc_group_t, channels, 12);
CHECK_OFFSET(pvtc_group_t, in_use, 36);
CHECK_OFFSET(pvtc_group_t, signature, 40);
CHECK_OFFSET(pvtc_group_t, eq, 48);
CHECK_OFFSET(pvtc_group_t, shadow, 1392);
CHECK_OFFSET(pvtc_group_t, configured, 1680);
CHECK_OFFSET(pvtc_group_t, sclk, 1684);
CHECK_OFFSET(pvtc_group_t, div_low, 1688);
CHECK_OFFSET(pvtc_group_t, div_high, 1692);
CHECK_OFFSET(pvtc_group_t, common_addr, 1696);
CHECK_OFFSET(pvtc_group_t, instance0_addr, 1704);
CHECK_OFFSET(pvtc_group_t, stride, 1712);
CHECK_SIZE(pvtc_ip_shadow_t, 12);
CHECK_OFFSET(pvtc_ip_shadow_t, reg6, 4);
CHECK_OFFSET(pvtc_ip_shadow_t, reg2, 8);

/* instance_count and channel_count are single bytes at 48 and 49, so bytes 50 and 51 are padding
   before channel_mask at 52. */
CHECK_SIZE(pvtc_sensors_t, 56);
CHECK_OFFSET(pvtc_sensors_t, type, 0);
CHECK_OFFSET(pvtc_sensors_t, pvtc, 8);
CHECK_OFFSET(pvtc_sensors_t, group, 16);
CHECK_OFFSET(pvtc_sensors_t, mask, 24);
CHECK_OFFSET(pvtc_sensors_t, complement, 28);
CHECK_OFFSET(pvtc_sensors_t, state, 32);
CHECK_OFFSET(pvtc_sensors_t, factor, 40);
CHECK_OFFSET(pvtc_sensors_t, instance_count, 48);
CHECK_OFFSET(pvtc_sensors_t, channel_count, 49);
CHECK_OFFSET(pvtc_sensors_t, channel_mask, 52);

/* Starting at 20, three 32-byte group records end exactly at 116. The assertion below pins where
   the third one begins. */
CHECK_SIZE(pvtc_info_t, 116);
CHECK_OFFSET(pvtc_info_t, id_field3, 12);
CHECK_OFFSET(pvtc_info_t, groups, 16);
CHECK_OFFSET(pvtc_info_t, group, 20);
CHECK_SIZE(pvtc_info_group_t, 32);
CHECK_OFFSET(pvtc_info_group_t, instances, 4);
CHECK_OFFSET(pvtc_info_group_t, channels, 5);
_Static_assert(offsetof(pvtc_info_t, group) + 2 * sizeof(pvtc_info_group_t) == 84,
               "group 2 of the information record at 84");

/* The value fills the first four bytes, then instance and channel take a byte each, and flags runs
   from 6 to the end at 8. */
CHECK_SIZE(pvtc_sensor_value_t, 8);
CHECK_OFFSET(pvtc_sensor_value_t, instance, 4);
CHECK_OFFSET(pvtc_sensor_value_t, channel, 5);
CHECK_OFFSET(pvtc_sensor_value_t, flags, 6);

/* thresholds takes eight bytes from 16 before the count at 24. The operations test fills it with a
   null pointer. */
CHECK_SIZE(pvtc_irq_cfg_t, 32);
CHECK_OFFSET(pvtc_irq_cfg_t, alarm_a_channels, 4);
CHECK_OFFSET(pvtc_irq_cfg_t, alarm_b_channels, 8);
CHECK_OFFSET(pvtc_irq_cfg_t, unmask, 12);
CHECK_OFFSET(pvtc_irq_cfg_t, thresholds, 16);
CHECK_OFFSET(pvtc_irq_cfg_t, threshold_count, 24);
CHECK_SIZE(pvtc_irq_threshold_t, 8);
CHECK_OFFSET(pvtc_irq_threshold_t, second, 4);
CHECK_SIZE(pvtc_irq_status_t, 12);
CHECK_OFFSET(pvtc_irq_status_t, alarm_a_channels, 4);
CHECK_OFFSET(pvtc_irq_status_t, alarm_b_channels, 8);
CHECK_SIZE(pvtc_minmax_t, 8);
CHECK_OFFSET(pvtc_minmax_t, channel, 1);
CHECK_OFFSET(pvtc_minmax_t, minmax, 4);

/* The first 32 bytes hold the union p, whose per-type views overlap there. The checks below fix
   where each view's fields fall, and the common tail starts with reg5_multiplier at 32. */
CHECK_SIZE(pvtc_equation_t, 56);
CHECK_OFFSET(pvtc_equation_t, reg5_multiplier, 32);
CHECK_OFFSET(pvtc_equation_t, wait_budget, 36);
CHECK_OFFSET(pvtc_equation_t, raw_to_float, 40);
CHECK_OFFSET(pvtc_equation_t, float_to_raw, 48);
CHECK_OFFSET(pvtc_equation_t, p.ts.b, 4);
CHECK_OFFSET(pvtc_equation_t, p.ts.resolution, 8);
CHECK_OFFSET(pvtc_equation_t, p.vm.resolution, 12);
CHECK_OFFSET(pvtc_equation_t, p.pd.ip_config, 8);
CHECK_OFFSET(pvtc_equation_t, p.pd.selection, 9);
CHECK_OFFSET(pvtc_equation_t, p.pd.counter, 16);
CHECK_OFFSET(pvtc_equation_t, p.pd.reg2, 24);
CHECK_OFFSET(pvtc_equation_t, p.dts.a0, 4);
CHECK_OFFSET(pvtc_equation_t, p.dts.a1, 8);
CHECK_OFFSET(pvtc_equation_t, p.dts.b0, 12);
CHECK_OFFSET(pvtc_equation_t, p.dts.b1, 16);
CHECK_OFFSET(pvtc_equation_t, p.dts.ip20, 20);
CHECK_OFFSET(pvtc_equation_t, p.dts.ip21, 21);
CHECK_OFFSET(pvtc_equation_t, p.dts.reg6, 22);
CHECK_OFFSET(pvtc_equation_t, p.dts.coeff_set, 24);

/* eq at 8 plus the 56-byte equation record gives exactly 64. */
CHECK_SIZE(pvtc_factor_t, 64);
CHECK_OFFSET(pvtc_factor_t, signature, 4);
CHECK_OFFSET(pvtc_factor_t, eq, 8);

/* After two 4-byte fields, the seven members from init to set_test_value_raw take eight bytes
   each: 8 + 7 × 8 = 64. */
CHECK_SIZE(pvtc_transport_t, 64);
CHECK_OFFSET(pvtc_transport_t, wait_step, 4);
CHECK_OFFSET(pvtc_transport_t, init, 8);
CHECK_OFFSET(pvtc_transport_t, read32, 16);
CHECK_OFFSET(pvtc_transport_t, write32, 24);
CHECK_OFFSET(pvtc_transport_t, close, 32);
CHECK_OFFSET(pvtc_transport_t, wait, 40);
CHECK_OFFSET(pvtc_transport_t, set_test_value, 48);
CHECK_OFFSET(pvtc_transport_t, set_test_value_raw, 56);

CHECK_SIZE(pvtc_sim_params_t, 64);
CHECK_OFFSET(pvtc_sim_params_t, slot, 4);
/* Slot 2 starting at 28 makes each slot 12 bytes, so three slots fill 4 to 40, where id_field0
   begins. */
_Static_assert(offsetof(pvtc_sim_params_t, slot) + 2 * sizeof(pvtc_sim_slot_t) == 28,
               "slot 2 of the simulator parameters at 28");
CHECK_OFFSET(pvtc_sim_params_t, id_field0, 40);
CHECK_OFFSET(pvtc_sim_params_t, id_field3, 52);
CHECK_OFFSET(pvtc_sim_params_t, irq_callback, 56);

/* table fills 24 to 88, 64 bytes between maximum and rising. */
CHECK_SIZE(pvtc_feeder_t, 108);
CHECK_OFFSET(pvtc_feeder_t, mode, 4);
CHECK_OFFSET(pvtc_feeder_t, owner, 8);
CHECK_OFFSET(pvtc_feeder_t, index, 9);
CHECK_OFFSET(pvtc_feeder_t, minimum, 12);
CHECK_OFFSET(pvtc_feeder_t, maximum, 16);
CHECK_OFFSET(pvtc_feeder_t, table, 24);
CHECK_OFFSET(pvtc_feeder_t, rising, 88);
CHECK_OFFSET(pvtc_feeder_t, current, 92);
CHECK_OFFSET(pvtc_feeder_t, initialised, 104);

/* The readout test expects a closed handle's type field to hold this value. */
_Static_assert(sizeof(pvtc_peripheral_t) == 4, "sensor type is 32-bit");
_Static_assert(PVTC_SENSOR_CLOSED == 5, "closed sensor type");

/* Calls from C: the header's functions link as plain C symbols. */
int pvtc_c11_smoke(void) {
    if (pvtc_library_version() != 0x10102u) return 1;
    /* A null handle must be refused with PVTC_E_INVALID_PVTC even when a valid configuration is
       passed. */
    if (pvtc_open(NULL, &__pvtc_config_direct_ts, NULL) != PVTC_E_INVALID_PVTC) return 2;
    /* Reading index 5 requires the returned string to hold at least six characters. */
    if (pvtc_error_string(PVTC_NOT_OK)[5] != 'N') return 3;
    return 0;
}
