#pragma once
// The workload definition of a settings file: its records, the rules that decide whether a
// definition is acceptable, the key check that runs before those rules, and the rewriting of
// YAML reader errors into one-line messages that name the file, the line and the nearest key.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "utils/error.h"

namespace settings {

// The outcome of a validation: the messages in the order they were added (a text may occur
// twice) and a lookup set of the same texts. Valid when there is no message.
class ValidationResponse {
 public:
  bool IsValid() const { return errorsList_.empty(); }
  // The messages, in order, each as an error.
  std::vector<utils::Error> Errors() const;
  // True when exactly this text is one of the messages.
  bool HasError(const std::string& message) const;
  // Every message joined by "\n" in list order, without a final newline; empty when valid.
  std::string Error() const;
  const std::vector<std::string>& ErrorsList() const { return errorsList_; }

  // Adds one message as it stands.
  void Add(std::string message);
  // Adds every line of `text` (split at each "\n") as one message, keeping their order.
  void AddLines(const std::string& text);

 private:
  std::vector<std::string> errorsList_;
  std::unordered_set<std::string> errors_;
};

// A response holding the text of `err` as its single message (not split).
ValidationResponse toValidationResponse(const utils::Error& err);

// The abort block ("abort_condition").
struct AbortDefinition {
  std::string Condition;     // "condition"
  std::string AttemptEvery;  // "attempt_every"

  ValidationResponse validate(const std::string& path) const;
  bool operator==(const AbortDefinition&) const = default;
};

// A command block ("run" or "on_config_change").
struct CommandDefinition {
  std::string Command;                            // "command"
  std::string Timeout;                            // "timeout"
  std::string SampleAfter;                        // "sample_after"
  std::string Stop;                               // "stop"
  std::optional<AbortDefinition> AbortCondition;  // "abort_condition", omitted when absent

  // `kind` is the enclosing workload's kind, `block` is "run" or "on_config_change".
  ValidationResponse validate(const std::string& path, const std::string& kind, const std::string& block) const;
  bool operator==(const CommandDefinition&) const = default;
};

// The parallel block ("parallel").
struct ParallelDefinition {
  std::string Mode;                  // "mode"
  std::vector<std::string> Workers;  // "workers", omitted when empty
  int64_t NumWorkers = 0;            // "num_workers", omitted when 0

  ValidationResponse validate(const std::string& path) const;
  bool operator==(const ParallelDefinition&) const = default;
};

// The workload definition ("workload").
struct Definition {
  std::string Kind;                                 // "kind"
  std::optional<ParallelDefinition> Parallel;       // "parallel", omitted when absent
  std::optional<CommandDefinition> Run;             // "run", omitted when absent
  std::optional<CommandDefinition> OnConfigChange;  // "on_config_change", omitted when absent
  std::string StartCommand;                         // "start_command"
  std::string StopCommand;                          // "stop_command"
  std::string Timeout;                              // "timeout"
  std::vector<std::string> Attachments;             // "attachments"

  // True when the kind is "sync" or empty.
  bool IsSync() const;
  // The key check on the file at `path` (read again), then, when it passes, the rules below.
  ValidationResponse Validate(const std::string& path) const;
  // The definition rules alone, applied to this definition.
  ValidationResponse validate(const std::string& path) const;
  // The legacy form: a "sync" workload without a run block gets one made of its start
  // command, timeout and stop command; those three keep their values.
  void SupportLegacySyntax();
  bool operator==(const Definition&) const = default;
};

// The workload kinds ("sync", "async", "tavr", "") and parallel modes ("local", "ssh").
const std::vector<std::string>& WorkloadKinds();
const std::vector<std::string>& ParallelModes();

struct LoadFromPathResult {
  std::optional<Definition> definition;
  ValidationResponse response;
};
// Reads the file, parses its workload section and validates it. A read error or a YAML error
// gives no definition and a response with that single message. A file without a workload
// section gives no definition and a valid response.
LoadFromPathResult LoadFromPath(const std::string& path);

// The key check: reads the file as a generic YAML tree and holds every key of its workload
// section against the keys of the workload records. Success when there is no workload key.
utils::Error ValidateFile(const std::string& path);

// Rewrites a YAML reader error: "<path> [line N] workload: <key>: invalid syntax" when its text
// names a line (the key is the nearest key line at or above it in the file, possibly empty),
// else "<path> workload: invalid syntax".
utils::Error ToYamlSyntaxError(const std::string& path, const utils::Error& err);
// Same, with the file's text already at hand (no second read).
utils::Error ToYamlSyntaxErrorForText(const std::string& path, const std::string& file_text, const utils::Error& err);

// The nearest key at or above the line named by `line_text` ("line N") in the file at `path`;
// empty when the text, the number or the file does not serve.
std::string fetchKeyByLineNumber(const std::string& path, const std::string& line_text);
// Same over a text already read.
std::string fetchKeyByLineNumberInText(const std::string& file_text, const std::string& line_text);

// The key list of a workload record, derived from its field descriptions.
template <class Record>
const std::vector<std::string>& buildValidationMap();

}  // namespace settings
