// The workload-definition rules and the validation response.
#include "settings/workload.h"

#include <algorithm>
#include <utility>

#include "settings/keycheck.h"
#include "settings/record_io.h"
#include "settings/settings.h"
#include "utils/file.h"
#include "yaml/yaml_tree.h"

namespace settings {

// ---- ValidationResponse ---------------------------------------------------------------

std::vector<utils::Error> ValidationResponse::Errors() const {
  std::vector<utils::Error> out;
  out.reserve(errorsList_.size());
  // Each message becomes its own error, in list order.
  for (const auto& m : errorsList_) out.emplace_back(m);
  return out;
}

// The set collapses duplicates, so a text added twice appears twice in ErrorsList but is found
// once here.
bool ValidationResponse::HasError(const std::string& message) const { return errors_.count(message) != 0; }

std::string ValidationResponse::Error() const {
  std::string out;
  for (size_t i = 0; i < errorsList_.size(); ++i) {
    if (i > 0) out += '\n';
    out += errorsList_[i];
  }
  return out;
}

// Both containers are updated on every add, so the list and the lookup set always hold the same
// texts.
void ValidationResponse::Add(std::string message) {
  errors_.insert(message);
  errorsList_.push_back(std::move(message));
}

void ValidationResponse::AddLines(const std::string& text) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      // The rest after the last newline is always added: "a\nb" gives "a" and "b", while "a\n"
      // gives "a" and an empty message.
      Add(text.substr(start));
      return;
    }
    Add(text.substr(start, nl - start));
    start = nl + 1;
  }
}

ValidationResponse toValidationResponse(const utils::Error& err) {
  ValidationResponse r;
  // A multi-line error stays one message here, unlike AddLines.
  r.Add(err.text());
  return r;
}

// ---- rule sets ------------------------------------------------------------------------

namespace {

// The result of one field: empty when its rules hold, else the text of the first failing rule
// (for a block, all of the block's messages, one per line).
using FieldResult = std::string;

// Makes a response from the per-field results, in field order, one message per line.
ValidationResponse newValidationResponse(const std::vector<FieldResult>& results) {
  ValidationResponse r;
  for (const auto& text : results) {
    // Each rule writes to its own fixed slot, so messages come out in field order whatever order
    // the checks run in; empty slots add nothing.
    if (!text.empty()) r.AddLines(text);
  }
  return r;
}

std::string listText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  // {"local","ssh"} gives "[local ssh]"; WorkloadKinds gives "[sync async tavr ]" because of its
  // empty entry.
  return out + "]";
}

bool contains(const std::vector<std::string>& values, const std::string& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// prefix("a.yaml") gives "a.yaml workload: ".
std::string prefix(const std::string& path) { return path + " workload: "; }

// A block rule: an absent block meets it; a present one contributes its messages.
template <class Block, class... Args>
FieldResult blockResult(const std::optional<Block>& block, const Args&... args) {
  if (!block) return {};
  // A nested block's messages are joined by "\n" into one FieldResult and split back into separate
  // messages by AddLines.
  return block->validate(args...).Error();
}

}  // namespace

const std::vector<std::string>& WorkloadKinds() {
  // The empty kind is accepted and IsSync treats it as "sync".
  static const std::vector<std::string> kinds = {"sync", "async", "tavr", ""};
  return kinds;
}

const std::vector<std::string>& ParallelModes() {
  static const std::vector<std::string> modes = {"local", "ssh"};
  return modes;
}

ValidationResponse AbortDefinition::validate(const std::string& path) const {
  const std::string p = prefix(path);
  std::vector<FieldResult> r(2);
  // Both keys are checked, so a block missing both gives two messages.
  if (Condition.empty()) r[0] = p + "abort_condition: 'condition' key is required";
  if (AttemptEvery.empty()) r[1] = p + "abort_condition: 'attempt_every' key is required";
  return newValidationResponse(r);
}

ValidationResponse ParallelDefinition::validate(const std::string& path) const {
  const std::string p = prefix(path);
  std::vector<FieldResult> r(3);
  if (Mode.empty()) {
    r[0] = p + "parallel: 'mode' key is required.";
  } else if (!contains(ParallelModes(), Mode)) {
    r[0] = p + "parallel: mode: invalid value '" + Mode + "'. Allowed values: " + listText(ParallelModes()) + ".";
  }
  if (Mode == "local" && !Workers.empty()) {
    r[1] = p + "parallel: 'workers' key is not allowed for mode " + Mode + ".";
  }
  // Any mode other than "local" counts here, including an empty or invalid one: mode "ssh" with
  // num_workers 4 fails this rule.
  if (Mode != "local" && NumWorkers != 0) {
    r[2] = p + "parallel: 'num_workers' is allowed only with mode 'local'.";
  }
  return newValidationResponse(r);
}

ValidationResponse CommandDefinition::validate(const std::string& path, const std::string& kind,
                                               const std::string& block) const {
  const std::string p = prefix(path);
  const bool isRun = block == "run";
  std::vector<FieldResult> r(4);
  // command
  if (Command.empty()) r[0] = p + "'run' key was expected.";
  // timeout
  if (isRun && !(kind == "sync" || kind.empty()) && !Timeout.empty()) {
    r[1] = p + "'timeout' key is not allowed for " + kind + " workload.";
  }
  // abort_condition
  r[2] = blockResult(AbortCondition, path);
  // sample_after
  if (!isRun) {
    if (!SampleAfter.empty()) r[3] = p + "'sample_after' key is not allowed outside of 'run' block.";
  } else if (kind.empty()) {
    if (!SampleAfter.empty()) r[3] = p + "'sample_after' key is not allowed for sync workload.";
  } else if (kind != "async") {
    if (!SampleAfter.empty()) r[3] = p + "'sample_after' key is not allowed for " + kind + " workload.";
  } else if (SampleAfter.empty()) {
    r[3] = p + "'sample_after' key was expected for async workload.";
  }
  return newValidationResponse(r);
}

bool Definition::IsSync() const { return Kind == "sync" || Kind.empty(); }

ValidationResponse Definition::validate(const std::string& path) const {
  const std::string p = prefix(path);
  const std::string& K = Kind;
  const bool runPresent = Run.has_value();
  const bool parallelPresent = Parallel.has_value();
  std::vector<FieldResult> r(7);
  // kind
  if (!contains(WorkloadKinds(), K)) {
    r[0] = p + "kind: invalid value '" + K + "'. Allowed values: " + listText(WorkloadKinds()) + ".";
  }
  // start_command
  if (runPresent) {
    if (!StartCommand.empty()) r[1] = p + "'start_command' key can not be used along with 'run'.";
  } else if ((K == "sync" && !parallelPresent) || K.empty()) {
    if (StartCommand.empty()) r[1] = p + "'start_command' key was expected.";
  }
  // stop_command
  if (runPresent && !StopCommand.empty()) {
    r[2] = p + "'stop_command' key can not be used along with 'run'.";
  }
  // timeout
  if (runPresent && !Timeout.empty()) {
    r[3] = p + "'timeout' key can not be used along with 'run'.";
  } else if (!IsSync() && !Timeout.empty()) {
    r[3] = p + "'timeout' key is not allowed for " + K + " workload.";
  }
  // parallel
  if (!(K == "sync" || K == "async" || K.empty())) {
    if (parallelPresent) r[4] = p + "'parallel' key is not allowed for " + K + " workload.";
  } else if (IsSync()) {
    r[4] = blockResult(Parallel, path);
  }
  // on_config_change
  if (K == "tavr") {
    if (OnConfigChange) r[5] = p + "'on_config_change' key is not allowed for " + K + " workload.";
  } else if (!parallelPresent) {
    // The block's rules are applied only when there is no parallel block.
    r[5] = blockResult(OnConfigChange, path, K, std::string("on_config_change"));
  }
  // run
  if (K == "tavr") {
    if (runPresent) r[6] = p + "'run' key is not allowed for " + K + " workload.";
  } else if (StartCommand.empty() && !parallelPresent) {
    if (!runPresent) {
      r[6] = p + "'run' key was expected.";
    } else {
      r[6] = blockResult(Run, path, K, std::string("run"));
    }
  }
  // "attachments" has no rule.
  return newValidationResponse(r);
}

ValidationResponse validateWithTree(const Definition& def, const std::string& path, const yamltree::Node& root) {
  // A key check failure becomes the single message and the definition rules are not run.
  if (utils::Error err = validateTree(path, root)) return toValidationResponse(err);
  return def.validate(path);
}

ValidationResponse Definition::Validate(const std::string& path) const {
  // ValidateFile reads the file again, so the rules apply to this definition but the key check
  // applies to the file on disk.
  if (utils::Error err = ValidateFile(path)) return toValidationResponse(err);
  return validate(path);
}

void Definition::SupportLegacySyntax() {
  // Only the literal kind "sync" is converted, not the empty kind, and an existing run block is
  // left as it is.
  if (Kind != "sync" || Run) return;
  CommandDefinition run;
  run.Command = StartCommand;
  run.Timeout = Timeout;
  run.Stop = StopCommand;
  Run = std::move(run);
}

LoadFromPathResult LoadFromPath(const std::string& path) {
  LoadFromPathResult out;
  std::string text;
  // Unlike Load, there is no permission check; a missing file shows up as the read error.
  if (utils::Error err = utils::ReadSmallFile(path, text, MaxSettingsFileSize)) {
    out.response = toValidationResponse(err);
    return out;
  }
  yamltree::ParseResult parsed = yamltree::Parse(text);
  if (parsed.err) {
    out.response = toValidationResponse(ToYamlSyntaxErrorForText(path, text, parsed.err));
    return out;
  }
  std::optional<Definition> def;
  recordio::DecodeWorkload(*parsed.root, def, parsed.problems);
  if (!parsed.problems.ok()) {
    out.response = toValidationResponse(ToYamlSyntaxErrorForText(path, text, parsed.problems.Result()));
    return out;
  }
  // Without a workload section, the default response is valid and no definition is returned.
  if (!def) return out;
  out.response = validateWithTree(*def, path, *parsed.root);
  // The definition is returned even when the rules fail; the response carries the messages.
  out.definition = std::move(def);
  return out;
}

}  // namespace settings
