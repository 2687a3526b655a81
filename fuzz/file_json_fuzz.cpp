// A JSON metric file of probe-file: "<JSON pointer>\n<file content>", read for the string the
// pointer names as the plug-in reads it.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "file/file_metrics.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzinput::Split in = fuzzinput::SplitFirstLine(fuzzinput::Text(data, size));
  FilePlugin::FileMetric record("fuzz");
  record.type = "json";
  record.path = "metric.json";
  record.query = in.parameter;
  try {
    (void)FilePlugin::value_of(record, in.body);
  } catch (const std::exception&) {
    // An empty query, a document that is not JSON or a pointer that does not fit it: the
    // plug-in's error for the sample.
  }
  return 0;
}
