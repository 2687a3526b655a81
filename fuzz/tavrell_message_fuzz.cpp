// A Tavrell message from an instrumented application, decoded as the Tavrell collector decodes
// it; a decoded metric message prints as the plug-in logs it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

#include "tavrell/tavrell_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    TavrellReceived received = decode_tavrell_message(bytes);
    if (received.metric) {
      std::ostringstream out;
      out << *received.metric;
    }
  } catch (const std::exception& e) {
    // The collector's refusal of a message it cannot read; one for its headers' claims only when
    // the library's parser cannot read the first object whole either.
    if (std::string_view(e.what()).ends_with("(more entries claimed than bytes remain)")) {
      msgpack::null_visitor nothing;
      std::size_t off = 0;
      if (msgpack::parse(reinterpret_cast<const char*>(data), size, off, nothing)) __builtin_trap();
    }
  }
  return 0;
}
