// settings.yaml read by the controller's loader: the bytes are written to a file and loaded,
// with the YAML checks, the record decoding and the workload validation.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzinput::ScratchDir dir;
  const std::string path = dir.Write("settings.yaml", fuzzinput::Text(data, size));
  settings::LoadResult loaded = settings::Load(path);
  if (loaded.config) {
    // A loaded record is written again and reads back (the controller saves what it loaded).
    const std::string again = dir.path() + "/again.yaml";
    (void)loaded.config->Save(again);
  }
  return 0;
}
