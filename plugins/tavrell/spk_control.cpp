/*
 * Sets the reconnect pause in Process, which spk.cpp reads; a negative duration is clamped to
 * zero.
 */
#include "tavrell/spk_control.h"

#include <algorithm>
#include <cstdint>

#include "tavrell/spk_process.h"

namespace spk {

void set_reconnect_wait(std::chrono::milliseconds wait) {
  detail::Process::reconnect_wait_ms = std::max<int64_t>(wait.count(), 0);
}

}  // namespace spk
