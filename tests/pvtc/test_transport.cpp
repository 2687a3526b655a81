/*
 * Builds a transport table whose entries count, log and optionally fail each init, read, write,
 * wait and close, then pass the access on to a wrapped transport or to a flat memory at the
 * handle's base. Every entry first recovers its TestTransport from the handle's bound table, so
 * the handle must be opened with this object's table. An injected failure is checked before
 * anything else and returns without reaching the inner transport or the memory. The device hook,
 * when set, sees only accesses served from the flat memory.
 */
#include "test_transport.h"

#include <cstring>

namespace pvtctest {

// The table's entries: each finds its TestTransport through the table the handle is bound to.
struct Calls {
    // Reads owner through the handle's configured table pointer, so that pointer must be this
    // object's link_ table.
    static TestTransport &Self(pvtc_t *h) {
        return *reinterpret_cast<const TestTransport::Link *>(h->cfg.transport)->owner;
    }
    static uint8_t *Memory(pvtc_t *h) { return static_cast<uint8_t *>(h->base); }

    static int Init(pvtc_t *h) {
        TestTransport &t = Self(h);
        ++t.inits;
        if (t.inner_ != nullptr) return t.inner_->init(h);
        // Without an inner transport, an open needs a configured base, which then becomes the
        // memory every access goes to.
        if (h->cfg.base == nullptr) return PVTC_ENODEVADDR;
        h->base = h->cfg.base;
        return PVTC_OK;
    }
    static int Close(pvtc_t *h) {
        TestTransport &t = Self(h);
        ++t.closes;
        if (t.inner_ != nullptr) {
            // A wrapped table with no close entry reports it as not implemented instead of calling
            // through null.
            return t.inner_->close != nullptr ? t.inner_->close(h) : PVTC_E_NO_IMPLEMENTED;
        }
        return PVTC_OK;
    }
    static int Read(pvtc_t *h, uint32_t offset, uint32_t *value) {
        TestTransport &t = Self(h);
        int st = PVTC_OK;
        if (t.Fail({Access::kRead, offset, 0}, &st)) return st;
        if (t.inner_ != nullptr) {
            st = t.inner_->read32(h, offset, value);
        } else if (!InMemory(t, h, offset)) {
            st = PVTC_INCORRECT_ADDRESS;
        } else {
            std::memcpy(value, Memory(h) + offset, 4);
            if (t.device != nullptr) t.device->Read(Memory(h), offset, *value);
        }
        // A failed read logs 0, since the output word may not have been filled.
        t.Record({Access::kRead, offset, st == PVTC_OK ? *value : 0});
        return st;
    }
    static int Write(pvtc_t *h, uint32_t offset, uint32_t value) {
        TestTransport &t = Self(h);
        int st = PVTC_OK;
        if (t.Fail({Access::kWrite, offset, value}, &st)) return st;
        if (t.inner_ != nullptr) {
            st = t.inner_->write32(h, offset, value);
        } else if (!InMemory(t, h, offset)) {
            st = PVTC_INCORRECT_ADDRESS;
        } else {
            std::memcpy(Memory(h) + offset, &value, 4);
            if (t.device != nullptr) t.device->Written(Memory(h), offset, value);
        }
        // Unlike reads, a write logs its value even when it was refused.
        t.Record({Access::kWrite, offset, value});
        return st;
    }
    static int Wait(pvtc_t *h, uint32_t units) {
        TestTransport &t = Self(h);
        int st = PVTC_OK;
        if (t.Fail({Access::kWait, 0, units}, &st)) return st;
        if (t.inner_ != nullptr) {
            st = t.inner_->wait(h, units);
        } else if (t.device != nullptr) {
            t.device->Waited(Memory(h), units);
        }
        t.Record({Access::kWait, 0, units});
        return st;
    }
    static int SetRaw(pvtc_t *h, uint32_t type, uint32_t group, uint8_t instance, uint8_t channel,
                      uint32_t raw, uint16_t fault) {
        // Installed only when the inner table has this entry, so inner_ is non-null whenever it
        // runs.
        return Self(h).inner_->set_test_value_raw(h, type, group, instance, channel, raw, fault);
    }
    static int SetValue(pvtc_t *h, uint32_t type, uint32_t group, uint8_t instance, uint8_t channel,
                        uint16_t fault, float value) {
        return Self(h).inner_->set_test_value(h, type, group, instance, channel, fault, value);
    }

    static bool InMemory(const TestTransport &t, pvtc_t *h, uint32_t offset) {
        // The sum is widened so an offset near 4 GiB cannot wrap: 0xFFFFFFFC + 4 would be 0 in 32
        // bits and pass.
        return h->base != nullptr && (offset & 3u) == 0 &&
               static_cast<uint64_t>(offset) + 4 <= t.memory_size_;
    }
};

TestTransport::TestTransport(const pvtc_transport_t *inner, uint32_t wait_step,
                             uint32_t memory_size)
    : inner_(inner), memory_size_(memory_size) {
    pvtc_transport_t &table = link_.table;
    // Zeroing first leaves the test-value entries null unless the inner transport provides them.
    table = pvtc_transport_t{};
    table.version = inner != nullptr ? inner->version : PVTC_LIBRARY_VERSION;
    table.wait_step = inner != nullptr ? inner->wait_step : wait_step;
    table.init = Calls::Init;
    table.read32 = Calls::Read;
    table.write32 = Calls::Write;
    table.close = Calls::Close;
    table.wait = Calls::Wait;
    if (inner != nullptr && inner->set_test_value_raw != nullptr) {
        table.set_test_value_raw = Calls::SetRaw;
    }
    if (inner != nullptr && inner->set_test_value != nullptr) {
        table.set_test_value = Calls::SetValue;
    }
    link_.owner = this;
}

void TestTransport::FailAt(uint64_t n, int status, unsigned kinds) {
    // A countdown of 0 disables injection; otherwise the nth access of a selected kind fails.
    countdown_ = n;
    fail_kinds_ = kinds;
    fail_status_ = status;
    fired_ = false;
}

void TestTransport::ResetCounts() {
    reads = writes = waits = wait_units = 0;
    log.clear();
}

bool TestTransport::Fail(Access a, int *status) {
    // Kinds are bit flags, and only matching accesses advance the countdown. With FailAt(3, s,
    // kRead) the third read fails, and the countdown is then 0, so no later access fails.
    if (countdown_ == 0 || (fail_kinds_ & a.kind) == 0) return false;
    if (--countdown_ != 0) return false;
    fired_ = true;
    failed_ = a;
    *status = fail_status_;
    // The failed access is still counted and logged, like one that went through.
    Record(a);
    calls_at_failure_ = Calls();
    return true;
}

void TestTransport::Record(const Access &a) {
    switch (a.kind) {
        case Access::kRead:
            ++reads;
            break;
        case Access::kWrite:
            ++writes;
            break;
        case Access::kWait:
            ++waits;
            // wait_units sums the units of every recorded wait.
            wait_units += a.value;
            break;
    }
    if (logging) log.push_back(a);
}

}  // namespace pvtctest
