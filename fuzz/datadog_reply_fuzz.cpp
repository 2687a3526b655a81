// A Datadog query reply: "<json_path>\n<reply body>", read for its point as the plug-in reads it
// and the value text converted as the plug-in reports it.
#include <cstddef>
#include <cstdint>

#include "common/json_reply.h"
#include "common/value_text.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzinput::Split in = fuzzinput::SplitFirstLine(fuzzinput::Text(data, size));
  auto [value_text, timestamp] = read_point(in.body, in.parameter + "/1", in.parameter + "/0");
  int64_t last = 0;
  (void)convert_value_text(fresh_point_text(value_text, timestamp, last));
  return 0;
}
