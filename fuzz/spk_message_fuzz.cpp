// spk MessagePack messages as they arrive from the bus: decoded untyped and into the records the
// controller knows.
#include <cstddef>
#include <cstdint>

#include <msgpack.hpp>

#include "fuzz_input.h"
#include "spk/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzzinput::Text(data, size);
  spk::UntypedMessage untyped;
  const utils::Error err = spk::UnpackMessage(bytes, untyped);
  if (err && err.text() == "spk: cannot decode message: more entries claimed than bytes remain") {
    // Refused for its headers' claims only when the library's parser cannot read it whole either.
    msgpack::null_visitor nothing;
    std::size_t off = 0;
    if (msgpack::parse(bytes.data(), bytes.size(), off, nothing)) __builtin_trap();
  }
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
