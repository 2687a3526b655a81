// A JSON metric file of probe-file: "<JSON pointer>\n<file content>", read for the string the
// pointer names as the plug-in reads it. The shared strict parser that reads it must answer a
// text without a NUL byte as the JSON library's own parser does (the document, or the library's
// error), except that it refuses a document nested deeper than kMaxJsonDepth by the library's
// own count with its depth error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_document.h"
#include "file/file_metrics.h"
#include "fuzz_input.h"

namespace {

// What the library's own parser makes of a text: its error ("" when it takes the text), and
// the deepest nesting it opened before it stopped.
struct LibraryAnswer {
  std::string error;
  int deepest = 0;
};

LibraryAnswer library_answer(const std::string& text) {
  LibraryAnswer answer;
  using event_t = nlohmann::json::parse_event_t;
  try {
    [[maybe_unused]] auto document = nlohmann::json::parse(text, [&answer](int depth, event_t event, nlohmann::json&) {
      if (event == event_t::array_start || event == event_t::object_start)
        answer.deepest = std::max(answer.deepest, depth + 1);
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

std::string parse_json_error(const std::string& text) {
  try {
    [[maybe_unused]] auto document = parse_json(text);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "";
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
  if (in.body.find('\0') == std::string::npos) {
    const LibraryAnswer library = library_answer(in.body);
    const std::string ours = parse_json_error(in.body);
    if (library.deepest > kMaxJsonDepth ? ours.find("nested deeper than") == std::string::npos : ours != library.error)
      std::abort();
    if (parse_json_document(in.body).has_value() != ours.empty()) std::abort();
  } else if (parse_json_document(in.body).has_value()) {
    std::abort();
  }
  return 0;
}
