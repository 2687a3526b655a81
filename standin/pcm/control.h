#pragma once

// What pcm_control sets, as the layer reads it.

#include <cstdint>
#include <string>

#include "pcm/pcm_control.h"

namespace pcm {

// The directory every path is opened under ("" for the real files).
std::string file_root();
// CPUID, or its replacement.
pcm_control::CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf);

}  // namespace pcm
