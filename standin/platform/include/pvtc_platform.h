/* pvtc-platform: services that pvtc-driver takes from the platform it runs on. */
#ifndef PVTC_PLATFORM_H
#define PVTC_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps for the given number of microseconds. 0 when the whole time has passed; non-zero
 * ends the caller's wait early. */
__attribute__((visibility("default"))) int pvtc_platform_usleep(uint32_t units);

#ifdef __cplusplus
}
#endif

#endif /* PVTC_PLATFORM_H */
