// A transport for tests and benchmarks: it counts the driver's register accesses and waits,
// can fail the N-th of them, can log them, and forwards to what is behind it: plain register
// memory (with an optional fake controller acting on the accesses), or another transport table
// such as the simulator's.
#pragma once

#include <cstdint>
#include <vector>

#include "pvtc.h"

namespace pvtctest {

// One transport call the driver made.
struct Access {
    enum Kind : uint8_t { kRead = 1, kWrite = 2, kWait = 4 };
    Kind kind;
    uint32_t offset;  // register offset (0 for waits)
    uint32_t value;   // value read or written; units waited
};

constexpr unsigned kRegisterAccesses = Access::kRead | Access::kWrite;

// What a controller behind plain register memory does on the driver's accesses. `memory` is the
// bound base; hooks run after the access took place.
class Device {
public:
    virtual ~Device() = default;
    virtual void Written(uint8_t *memory, uint32_t offset, uint32_t value) = 0;
    // May change the value the driver receives.
    virtual void Read(uint8_t *memory, uint32_t offset, uint32_t &value) = 0;
    virtual void Waited(uint8_t *memory, uint32_t units) = 0;
};

class TestTransport {
public:
    // inner: the transport behind this one; none means plain memory of `memory_size` bytes
    // from the configuration's base (accesses outside it or unaligned give
    // PVTC_INCORRECT_ADDRESS). wait_step: the step this table announces (the inner one's when
    // an inner table is given).
    explicit TestTransport(const pvtc_transport_t *inner = nullptr, uint32_t wait_step = 1000,
                           uint32_t memory_size = 16384);
    TestTransport(const TestTransport &) = delete;
    TestTransport &operator=(const TestTransport &) = delete;

    const pvtc_transport_t *Table() const { return &link_.table; }
    pvtc_transport_t *MutableTable() { return &link_.table; }

    // Fails the n-th call (1-based, counted from now) among the kinds in `kinds` with `status`;
    // the failed call does nothing. Disarm() cancels.
    void FailAt(uint64_t n, int status, unsigned kinds = kRegisterAccesses);
    void Disarm() { countdown_ = 0; }
    bool Fired() const { return fired_; }
    const Access &FailedAccess() const { return failed_; }
    // Calls made after the failed one (an operation that stops at a failure makes none).
    uint64_t CallsAfterFailure() const { return fired_ ? Calls() - calls_at_failure_ : 0; }

    uint64_t Accesses() const { return reads + writes; }
    uint64_t Calls() const { return reads + writes + waits; }
    void ResetCounts();

    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t waits = 0;
    uint64_t wait_units = 0;
    int inits = 0;
    int closes = 0;
    bool logging = false;  // record every call in `log`
    std::vector<Access> log;
    Device *device = nullptr;  // plain memory only

private:
    friend struct Calls;
    bool Fail(Access a, int *status);
    void Record(const Access &a);

    struct Link {
        pvtc_transport_t table;  // first member: the table pointer leads back to the link
        TestTransport *owner;
    } link_;
    const pvtc_transport_t *inner_;
    uint32_t memory_size_;
    uint64_t countdown_ = 0;
    unsigned fail_kinds_ = 0;
    int fail_status_ = 0;
    bool fired_ = false;
    Access failed_{};
    uint64_t calls_at_failure_ = 0;
};

}  // namespace pvtctest
