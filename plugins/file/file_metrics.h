#pragma once

// File plug-in: each configured metric is a value that another program writes into a file,
// either the first word of a plain-text file or one string of a JSON file chosen by a JSON
// pointer. The path may hold shell-style environment variables. Before reading, the plug-in
// checks (at most about once a second) that the file was rewritten since the previous check,
// so that a writer that stopped is noticed. Values are reported as text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/configured_metrics.h"

struct FileMetricRecord : MetricsPlugin::Metric {
  FileMetricRecord(std::string metric_name) : Metric(std::move(metric_name)) {}  // NOLINT
  std::string type = "plaintext";                                                // "plaintext", "text" or "json"
  std::string path;                                                              // before variable expansion
  std::string query;                                                             // JSON pointer (json only)
  int64_t last_mtime = 0;  // ns, as seen by the last timestamp check
  std::optional<std::chrono::steady_clock::time_point> last_check;
};

class FilePlugin : public ConfiguredMetricsPlugin<FileMetricRecord> {
 public:
  using FileMetric = FileMetricRecord;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A file rewritten less often than this is taken as not rewritten at all.
  static constexpr std::chrono::nanoseconds kCheckInterval{1000999999};

  // The steady clock of the timestamp check; tests give their own.
  explicit FilePlugin(Clock clock = std::chrono::steady_clock::now);
  ~FilePlugin() override;

  // path with "$NAME" and "${NAME}" replaced by the environment (unset: empty).
  static std::string render_metric_path(const std::string& path);

  // The value text of the file's content for record's type.
  static std::string value_of(const FileMetric& record, const std::string& content);

 protected:
  bool set_own_field(FileMetric& record, const std::string& field, const std::string& value) override;
  void sample_metric(MetricsPluginData* data, FileMetric& record, int phase) override;

 private:
  // The timestamp check: throws when the file was not rewritten since the last check.
  void check_rewritten(FileMetric& record, int64_t mtime_ns, const std::string& path);

  Clock clock_;
};
