#include "support.h"

namespace pvtctest {

SleepLog &Sleeps() {
    static SleepLog log;
    return log;
}

RecordingTransport *RecordingTransport::current = nullptr;

namespace {

int RInit(pvtc_t *h) {
    auto *t = RecordingTransport::current;
    ++t->init_calls;
    h->base = t->memory;
    return PVTC_OK;
}
int RRead(pvtc_t *, uint32_t offset, uint32_t *value) {
    auto *t = RecordingTransport::current;
    ++t->reads;
    std::memcpy(value, t->memory + offset, 4);
    if (offset == 12) *value ^= t->scratch_xor;
    return PVTC_OK;
}
int RWrite(pvtc_t *, uint32_t offset, uint32_t value) {
    std::memcpy(RecordingTransport::current->memory + offset, &value, 4);
    return PVTC_OK;
}
int RWait(pvtc_t *, uint32_t units) {
    RecordingTransport::current->waits.push_back(units);
    return PVTC_OK;
}

}  // namespace

RecordingTransport::RecordingTransport(uint8_t *mem, uint32_t step) : memory(mem) {
    table.version = 0x10102;
    table.wait_step = step;
    table.init = RInit;
    table.read32 = RRead;
    table.write32 = RWrite;
    table.wait = RWait;
    current = this;
}

}  // namespace pvtctest

// The platform sleep of the memory-mapped transport: recorded, never slept.
extern "C" int pvtc_platform_usleep(uint32_t units) {
    auto &log = pvtctest::Sleeps();
    log.units.push_back(units);
    if (log.fail_on_call != 0 && log.units.size() == log.fail_on_call) return log.fail_status;
    return 0;
}
