// Value feeders of the simulator.
//
// Not available yet in this build: no host temperature file is ever opened (4), and no feeder
// yields a value (1, unsupported mode).
#include "../pvtc_internal.h"

extern "C" {

int _pvtc_feeder_open(void) { return 4; }

int _pvtc_feeder_close(void) { return 0; }

int _pvtc_feeder_get_sensor_value(pvtc_feeder_t *, uint32_t *) { return 1; }

}  // extern "C"
