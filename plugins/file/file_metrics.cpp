/*
 * Samples one file metric per call. The path is expanded from the environment and stat'ed. The
 * file is refused when it is not a regular file or is over the size limit, then checked for a
 * rewrite. Only after that is it read. The content is cut down to a value by the record's type,
 * trimmed of trailing blanks, passed through strip_color_codes and reported as text. value_of's
 * rules on path and query are checked at each sample, not when set_own_field stores the fields.
 */
#include "file/file_metrics.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json_document.h"
#include "file/file_reader.h"

namespace {

const char* const kInvalidFieldFormat =
    "metric \"{}.{}\": invalid field. Available fields are: \"aggregated\", \"normalize_by\", \"path\", \"query\", "
    "\"type\".";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r'; }

// Leading blanks are skipped and the word ends at the next blank or at the end. For example, "  42
// ms\n" gives "42", and an empty or all-blank content gives the empty text.
std::string first_word(const std::string& content) {
  size_t begin = 0;
  while (begin < content.size() && is_blank(content[begin])) ++begin;
  size_t end = begin;
  while (end < content.size() && !is_blank(content[end])) ++end;
  return content.substr(begin, end - begin);
}

void trim_right(std::string& text) {
  while (!text.empty() && is_blank(text.back())) text.pop_back();
}

// Only kNotRegular gets its own text; every other outcome is reported as a file larger than
// kMaxMetricFileSize bytes.
[[noreturn]] void unreadable_file(const std::string& name, const std::string& path, ReadOutcome outcome) {
  if (outcome == ReadOutcome::kNotRegular)
    plugin_error("File metric " + name + ": " + path + " is not a regular file (only regular files are read)");
  plugin_error("File metric " + name + ": " + path + " is larger than " + std::to_string(kMaxMetricFileSize) +
               " bytes (only files up to that size are read)");
}

}  // namespace

FilePlugin::FilePlugin(Clock clock)
    : ConfiguredMetricsPlugin<FileMetricRecord>({"file", "file_metrics", 85, kInvalidFieldFormat}),
      clock_(std::move(clock)) {}

FilePlugin::~FilePlugin() = default;

std::string FilePlugin::render_metric_path(const std::string& path) {
  return subst_shell_var(path, [](const std::string& variable) {
    const char* value = std::getenv(variable.c_str());
    return std::string(value == nullptr ? "" : value);
  });
}

bool FilePlugin::set_own_field(FileMetric& record, const std::string& field, const std::string& value) {
  // "text" is accepted beside the two formats the message names, and value_of treats every type
  // but "json" as plain text.
  if (field == "type") {
    if (value != "plaintext" && value != "text" && value != "json")
      throw RuntimeException("file.metric.plugin: unsupported file format: \"" + value +
                             "\". Supported format(s): plaintext and json.");
    record.type = value;
  } else if (field == "path") {
    if (value.empty()) plugin_error(record.name + ": path not specified");
    record.path = value;
  } else if (field == "query") {
    if (value.empty()) plugin_error(record.name + ": query not specified");
    record.query = value;
  } else {
    return false;
  }
  return true;
}

void FilePlugin::check_rewritten(FileMetric& record, int64_t mtime_ns, const std::string& path) {
  auto now = clock_();
  // Within kCheckInterval of the last check nothing is compared, so two samples half a second
  // apart check only once. On the first check last_mtime is 0, so only a zero mtime fails. When
  // the check fails neither field is updated, and the next sample checks again at once.
  if (record.last_check && now - *record.last_check <= kCheckInterval) return;
  if (mtime_ns == record.last_mtime)
    plugin_error("File metric " + record.name + ": the metric value was not written to file (" + path +
                 "), file timestamp not updated");
  record.last_mtime = mtime_ns;
  record.last_check = now;
}

std::string FilePlugin::value_of(const FileMetric& record, const std::string& content) {
  if (record.type != "json") {
    // Plain text wants a path and no query; a query set on a plain-text metric is refused here at
    // sampling.
    if (!record.query.empty() || record.path.empty()) plugin_error(record.name + ": incorrect file metric parameters");
    return first_word(content);
  }
  if (record.query.empty() || record.path.empty())
    plugin_error(record.name + ": incorrect json file metric parameters");
  try {
    // value() answers the default for a pointer the document lacks, and fails for a top level
    // that is not an object or an element that is not a string.
    return parse_json(content).value(nlohmann::json::json_pointer(record.query), std::string());
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeException(std::string("JSON Exception: ") + e.what());
  }
}

void FilePlugin::sample_metric(MetricsPluginData* data, FileMetric& record, int) {
  std::string path = render_metric_path(record.path);
  int error = 0;
  auto status = stat_file(path, error);
  if (!status)
    plugin_error("File metric " + record.name + ": could not stat file " + path + ": " + std::strerror(error));
  if (!status->regular) unreadable_file(record.name, path, ReadOutcome::kNotRegular);
  if (status->size > kMaxMetricFileSize) unreadable_file(record.name, path, ReadOutcome::kTooLarge);
  check_rewritten(record, status->mtime_ns, path);

  std::string value;
  std::string content;
  ReadOutcome outcome = read_regular_file(path, content);
  // The read checks type and size again on its own descriptor, since the file may have been
  // replaced or may have grown after the stat.
  if (outcome == ReadOutcome::kNotRegular || outcome == ReadOutcome::kTooLarge)
    unreadable_file(record.name, path, outcome);
  if (outcome == ReadOutcome::kRead) value = value_of(record, content);  // unopenable: the empty text

  trim_right(value);
  value = strip_color_codes(value);
  data->report_text(record, value);
  logger->trace("[file] metric '{}': {} ({})", record.name, value, path);
}

extern "C" MetricsPlugin* create_object() { return new FilePlugin(); }
