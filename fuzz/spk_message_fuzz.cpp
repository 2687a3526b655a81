// spk MessagePack messages as they arrive from the bus: decoded untyped and into the records the
// controller knows.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "spk/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzzinput::Text(data, size);
  spk::UntypedMessage untyped;
  (void)spk::UnpackMessage(bytes, untyped);
  spk::LiveMessage live;
  if (!spk::UnpackMessage(bytes, live)) {
    // What was read must encode again.
    spk::PackResult packed = spk::PackMessage(live);
    if (packed.err) __builtin_trap();
  }
  spk::ExitMessage exit;
  (void)spk::UnpackMessage(bytes, exit);
  return 0;
}
