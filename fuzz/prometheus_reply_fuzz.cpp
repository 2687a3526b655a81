// A Prometheus reply: "<gauge>\n<reply body>"; the gauge's first byte "p" (pushgateway) or
// anything else (a PromQL query) chooses the walk. The value text and the reply excerpt of
// the plug-in's messages are made as the plug-in makes them.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/value_text.h"
#include "fuzz_input.h"
#include "prometheus/prometheus_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzinput::Split in = fuzzinput::SplitFirstLine(fuzzinput::Text(data, size));
  const bool pushgateway = !in.parameter.empty() && in.parameter[0] == 'p';
  const std::string gauge = in.parameter.empty() ? std::string() : in.parameter.substr(1);
  try {
    (void)convert_value_text(reply_value(in.body, pushgateway, gauge));
  } catch (const std::exception&) {
    // The plug-in reports a reply it cannot walk; the exception is its way to say so.
  }
  (void)reply_excerpt(in.body);
  return 0;
}
