#pragma once
// The settings record (settings.yaml, and credentials.yaml which holds only its global part),
// read with Load and written with Save.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "settings/workload.h"
#include "utils/error.h"

namespace settings {

// The registered device identity; all three keys are written whenever the record is present.
struct Device {
  std::string Guid;       // "guid"
  std::string DeviceId;   // "device_id"
  std::string Signature;  // "signature"

  bool operator==(const Device&) const = default;
};

// "global_settings"; every key is omitted when empty.
struct Global {
  std::string OutDirectory;                // "out_directory": the work directory when not empty
  std::string CredentialsFile;             // "web_credentials_filename": carried, used by nothing
  std::string Url;                         // "web_service_url"
  std::string Token;                       // "web_service_token"
  std::optional<settings::Device> Device;  // "device"

  // OutDirectory when it is not empty, else utils::WorkDirectory() (~/.ostrivan).
  std::string WorkDirectory() const;
  bool operator==(const Global&) const = default;
};

// One stage; no key is omitted.
struct Stage {
  std::chrono::nanoseconds Duration{0};    // "duration": YAML integer (ns) or text like 1m30s
  uint64_t MinSamples = 0;                 // "min_samples"
  uint64_t MinConfigs = 0;                 // "min_configs"
  uint64_t ConfigsWithoutImprovement = 0;  // "configs_without_improvement"

  bool operator==(const Stage&) const = default;
};

// "stages"; each stage is omitted when all its fields are zero.
struct Stages {
  Stage Readiness;     // "readiness"
  Stage Optimization;  // "optimization"
  Stage Validation;    // "validation"

  bool operator==(const Stages&) const = default;
};

// The whole file.
struct Config {
  Global GlobalSettings;               // "global_settings", omitted when empty
  Stages StagesSettings;               // "stages", omitted when empty
  std::optional<Definition> Workload;  // "workload", omitted when absent

  // Writes the record as YAML (keys in field order). A new file gets mode 0644 (before the
  // umask); an existing file keeps its mode and has its contents replaced. The directory must
  // exist. The error is the writer's or the file system's; a record whose text would be larger
  // than MaxSettingsFileSize, which Load refuses, is not written.
  utils::Error Save(const std::string& path) const;

  // Writes the record for a file that holds a secret (credentials.yaml): the directory is
  // created with mode 0700 when missing (one level), the file is written to a temporary file
  // of mode 0600 beside it, flushed to disk and renamed over `path`, so a reader never sees a
  // partial file and the secret is never readable by others.
  utils::Error SavePrivate(const std::string& path) const;

  bool operator==(const Config&) const = default;
};

// What Load gives: the record on success, otherwise no record and the error.
struct LoadResult {
  std::optional<Config> config;
  utils::Error err;
};

// Reads and checks a settings file:
//   "settings file <path>: permissions error: <not specified|doesn't exist|not readable>";
//   a read error unchanged (also for files over MaxSettingsFileSize);
//   a YAML error anywhere, rewritten by ToYamlSyntaxError;
//   an invalid workload section: the validation messages, one per line.
// A "sync" workload without a run block gets one made from its legacy keys.
LoadResult Load(const std::string& path);

// The work directory for a loaded record: its out_directory, else utils::WorkDirectory().
std::string WorkDirectory(const Config& config);

// Settings files larger than this are refused as a read error rather than parsed.
constexpr size_t MaxSettingsFileSize = 4u << 20;

// Duration text: optional sign, then one or more decimal numbers with optional fraction, each
// with a unit "ns", "us" (or "µs"), "ms", "s", "m" or "h"; "0" alone is zero. Returns false
// and sets `error` when the text is not a valid duration or is out of range.
bool ParseDuration(const std::string& text, std::chrono::nanoseconds& out, std::string& error);
// The text form, largest unit first: "1m30s", "1h0m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace settings
