#pragma once

// The spk layer's process-wide connection and liveness state (spk.cpp), shared with the
// engine-side controls for tests (spk_control.cpp).

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "sdk/visibility.h"

namespace spk {
namespace detail {

// The process's connection and liveness state. Inline statics of a class with default
// visibility are unique per process: every loaded copy of the layer binds to one instance. The
// objects behind the references are never destroyed, since detached threads of the layer may
// still use them while the process exits.
struct KNARVEL_SPK_API Process {
  // Guards connection: shared by its users, exclusive while it is replaced.
  inline static std::shared_mutex& connection_lock = *new std::shared_mutex;
  inline static natsConnection* connection = nullptr;
  // Serialises init() and stop().
  inline static std::mutex& life_lock = *new std::mutex;
  // running and generation end the liveness thread of an earlier init() at once, so a stop and
  // init within its sleep never leave two of them.
  inline static std::mutex& live_lock = *new std::mutex;
  inline static std::condition_variable& live_wake = *new std::condition_variable;
  inline static bool running = false;
  inline static uint64_t generation = 0;
  // The process's connection lost its server and has not reconnected yet.
  inline static std::atomic<bool> down{false};
  // The pause between two reconnect attempts in milliseconds, set by tests (spk_control.h); 0:
  // the client library's pause.
  inline static std::atomic<int64_t> reconnect_wait_ms{0};
};

}  // namespace detail

}  // namespace spk
