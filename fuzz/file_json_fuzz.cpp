// A JSON metric file of probe-file: "<JSON pointer>\n<file content>", read for the string the
// pointer names as the plug-in reads it. The shared strict parser that reads it must take
// exactly the texts that the JSON library's own parser takes as one document without a NUL
// byte, nested at most kMaxJsonDepth deep by the library's own count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "common/json_document.h"
#include "file/file_metrics.h"
#include "fuzz_input.h"

namespace {

bool library_takes(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  int deepest = 0;
  using event_t = nlohmann::json::parse_event_t;
  auto document = nlohmann::json::parse(
      text,
      [&deepest](int depth, event_t event, nlohmann::json&) {
        if (event == event_t::array_start || event == event_t::object_start) deepest = std::max(deepest, depth + 1);
        return true;
      },
      false);
  return !document.is_discarded() && deepest <= kMaxJsonDepth;
}

}  // namespace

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
  if (parse_json_document(in.body).has_value() != library_takes(in.body)) std::abort();
  return 0;
}
