#pragma once

// Controls of the spk layer for the programs that play the engine in tests. Built into the
// engine-side copy of the layer (knarvel_engine_spk) only: probe-tavrell neither carries nor
// exports them, so the layer it exports keeps its own names.

#include <chrono>

#include "sdk/visibility.h"

namespace spk {

// The pause between two reconnect attempts of the connections opened from now on, exactly;
// zero (the default) keeps the client library's pause (2 s and a little jitter).
KNARVEL_SPK_API void set_reconnect_wait(std::chrono::milliseconds wait);

}  // namespace spk
