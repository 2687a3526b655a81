// A Tavrell message from an instrumented application, decoded as the Tavrell collector decodes
// it; a decoded metric message prints as the plug-in logs it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <vector>

#include "tavrell/tavrell_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    TavrellReceived received = decode_tavrell_message(bytes);
    if (received.metric) {
      std::ostringstream out;
      out << *received.metric;
    }
  } catch (const std::exception&) {
    // The collector's refusal of a message it cannot read.
  }
  return 0;
}
