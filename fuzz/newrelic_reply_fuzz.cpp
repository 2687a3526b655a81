// A New Relic query reply body, walked for its value text as the plug-in walks it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/value_text.h"
#include "fuzz_input.h"
#include "newrelic/newrelic_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzzinput::Text(data, size));
  (void)convert_value_text(newrelic_value_text(body));
  return 0;
}
