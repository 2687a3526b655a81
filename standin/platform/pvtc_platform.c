/* Sleep over nanosleep, resumed after signals so that the whole time passes. */
#include "pvtc_platform.h"

#include <errno.h>
#include <time.h>

int pvtc_platform_usleep(uint32_t units) {
  struct timespec want = {(time_t)(units / 1000000u), (long)(units % 1000000u) * 1000L};
  struct timespec left;
  while (nanosleep(&want, &left) != 0) {
    if (errno != EINTR) return -1;
    want = left;
  }
  return 0;
}
