// A Dynatrace metrics query reply: "<json_path>\n<reply body>", read for its first value and
// timestamp as the plug-in reads them.
#include <cstddef>
#include <cstdint>

#include "common/json_reply.h"
#include "common/value_text.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzinput::Split in = fuzzinput::SplitFirstLine(fuzzinput::Text(data, size));
  auto [value_text, timestamp] = read_point(in.body, in.parameter + "/values/0", in.parameter + "/timestamps/0");
  int64_t last = 0;
  (void)convert_value_text(fresh_point_text(value_text, timestamp, last));
  return 0;
}
