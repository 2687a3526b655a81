#include "support.h"

namespace pvtctest {

SleepLog &Sleeps() {
    static SleepLog log;
    return log;
}

}  // namespace pvtctest

// The platform sleep of the memory-mapped transport: recorded, never slept.
extern "C" int pvtc_platform_usleep(uint32_t units) {
    auto &log = pvtctest::Sleeps();
    log.units.push_back(units);
    if (log.fail_on_call != 0 && log.units.size() == log.fail_on_call) return log.fail_status;
    return 0;
}
