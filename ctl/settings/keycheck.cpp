// The workload key check and the rewriting of YAML reader errors.
#include "settings/keycheck.h"

#include <algorithm>
#include <cstdint>

#include "settings/settings.h"
#include "utils/file.h"
#include "yaml/yaml_tree.h"

namespace settings {

namespace {

// Each error text starts with the file path so that the message names the file.
std::string invalidSyntax(const std::string& path) { return path + " workload: invalid syntax"; }
std::string invalidSyntax(const std::string& path, const std::string& key) {
  return path + " workload: invalid syntax: " + key;
}
// A YAML reader error that names a line ("line N") and the key nearest to it.
std::string invalidSyntaxAt(const std::string& path, const std::string& mark, const std::string& key) {
  // Produces "<path> [line N] workload: <key>: invalid syntax". When no key was found, the key
  // part is empty.
  return path + " [" + mark + "] workload: " + key + ": invalid syntax";
}

// Linear scan; keys that are not text never match.
bool holdsKey(const yamltree::Node& map, const char* name) {
  for (const auto& [key, value] : map.entries) {
    if (yamltree::IsTextKey(*key) && key->Scalar() == name) return true;
  }
  return false;
}

}  // namespace

// Returns at the first problem found, so only one error is reported per file.
utils::Error validateContent(const std::string& path, const yamltree::Node& content,
                             const std::vector<std::string>& keys) {
  for (const auto& [keyPtr, valuePtr] : content.entries) {
    const yamltree::Node& keyNode = *keyPtr;
    const yamltree::Node& value = *valuePtr;
    if (!yamltree::IsTextKey(keyNode)) return utils::Error(invalidSyntax(path));
    const std::string& key = keyNode.Scalar();
    // This test comes before the key-list test, so a null abort_condition is reported as such.
    if (key == "abort_condition" && value.IsNull()) return utils::Error(invalidSyntax(path, key));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return utils::Error(invalidSyntax(path, key));
    }
    if (value.IsMap()) {
      // The nested list follows what the mapping holds, not the key it stands under.
      const std::vector<std::string>* nested = nullptr;
      // The tests run in this order, so a mapping holding both "command" and "mode" is checked
      // against the command block keys.
      if (holdsKey(value, "command")) {
        nested = &buildValidationMap<CommandDefinition>();
      } else if (holdsKey(value, "mode")) {
        nested = &buildValidationMap<ParallelDefinition>();
      } else if (holdsKey(value, "condition")) {
        nested = &buildValidationMap<AbortDefinition>();
      } else {
        return utils::Error(invalidSyntax(path, key));
      }
      // Nested mappings are checked recursively with their own key list, and a nested error is
      // returned unchanged.
      if (utils::Error err = validateContent(path, value, *nested)) return err;
    }
    // Scalars, nulls and lists pass; mappings inside lists are not examined.
  }
  return utils::Error();
}

utils::Error validateTree(const std::string& path, const yamltree::Node& root) {
  // A root that is not a mapping passes here, because ValidateFile has already rejected every such
  // root except null.
  if (!root.IsMap()) return utils::Error();
  for (const auto& [key, value] : root.entries) {
    if (!yamltree::IsTextKey(*key) || key->Scalar() != "workload") continue;
    const yamltree::Node& workload = *value;
    // Only the first "workload" key is examined, since the loop returns on it.
    if (!workload.IsMap()) return utils::Error(invalidSyntax(path));
    return validateContent(path, workload, buildValidationMap<Definition>());
  }
  return utils::Error();
}

utils::Error ValidateFile(const std::string& path) {
  std::string text;
  // Read and size errors are returned as they are, without the "invalid syntax" wording.
  if (utils::Error err = utils::ReadSmallFile(path, text, MaxSettingsFileSize)) return err;
  yamltree::ParseResult parsed = yamltree::Parse(text);
  if (parsed.err) return parsed.err;
  // Problems collected while parsing take precedence over the shape check below.
  if (!parsed.problems.ok()) return parsed.problems.Result();
  if (!parsed.root->IsNull() && !parsed.root->IsMap()) {
    yamltree::Decoder dec;
    dec.Fail(*parsed.root, "mapping");
    return dec.Result();
  }
  return validateTree(path, *parsed.root);
}

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWord(char c) { return isWordStart(c) || (c >= '0' && c <= '9'); }

// The first "line \d+" in the text, or empty.
std::string findLineMark(const std::string& text) {
  size_t pos = 0;
  while ((pos = text.find("line ", pos)) != std::string::npos) {
    size_t end = pos + 5;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > pos + 5) return text.substr(pos, end - pos);
    ++pos;
  }
  return {};
}

// "^\s*[a-zA-Z_]\w*:" at the start of the line: gives the key, trimmed.
bool keyOfLine(const std::string& text, size_t begin, size_t end, std::string& key) {
  // "  timeout: 5" gives "timeout". A list item such as "- command: x" or a line like "key :"
  // gives no key, because the colon must follow the word directly.
  size_t i = begin;
  while (i < end && isAsciiSpace(text[i])) ++i;
  if (i >= end || !isWordStart(text[i])) return false;
  size_t start = i;
  while (i < end && isWord(text[i])) ++i;
  if (i >= end || text[i] != ':') return false;
  key = text.substr(start, i - start);
  return true;
}

}  // namespace

std::string fetchKeyByLineNumberInText(const std::string& file_text, const std::string& line_text) {
  std::string digits = line_text;
  // The "line " prefix is optional, so a bare number also works.
  if (digits.rfind("line ", 0) == 0) digits = digits.substr(5);
  // A decimal integer (optionally signed) that fits; anything else finds no key.
  size_t i = 0;
  bool neg = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) neg = digits[i++] == '-';
  if (i >= digits.size()) return {};
  long long n = 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return {};
    // Stops before n * 10 + 9 could exceed INT64_MAX; such a number finds no key.
    if (n > (INT64_MAX - 9) / 10) return {};
    n = n * 10 + (digits[i] - '0');
  }
  if (neg) n = -n;
  // Line numbers are 1-based, so zero and negative numbers find nothing.
  if (n <= 0) return {};
  // Line starts; a final newline gives a last, empty line.
  std::vector<size_t> starts{0};
  for (size_t p = 0; p < file_text.size(); ++p) {
    if (file_text[p] == '\n') starts.push_back(p + 1);
  }
  // A line number past the last line finds nothing, rather than clamping to the last line.
  if (n > static_cast<long long>(starts.size())) return {};
  for (long long line = n; line >= 1; --line) {
    size_t begin = starts[static_cast<size_t>(line - 1)];
    // The end excludes the newline; the last line runs to the end of the text.
    size_t end = static_cast<size_t>(line) < starts.size() ? starts[static_cast<size_t>(line)] - 1 : file_text.size();
    std::string key;
    if (keyOfLine(file_text, begin, end, key)) return key;
  }
  return {};
}

std::string fetchKeyByLineNumber(const std::string& path, const std::string& line_text) {
  std::string text;
  // A file that cannot be read yields an empty key, not an error.
  if (utils::ReadSmallFile(path, text, MaxSettingsFileSize)) return {};
  return fetchKeyByLineNumberInText(text, line_text);
}

utils::Error ToYamlSyntaxErrorForText(const std::string& path, const std::string& file_text, const utils::Error& err) {
  // Same as ToYamlSyntaxError, but works on text already in memory, so the file is not read again.
  std::string mark = findLineMark(err.text());
  if (mark.empty()) return utils::Error(invalidSyntax(path));
  return utils::Error(invalidSyntaxAt(path, mark, fetchKeyByLineNumberInText(file_text, mark)));
}

utils::Error ToYamlSyntaxError(const std::string& path, const utils::Error& err) {
  std::string mark = findLineMark(err.text());
  if (mark.empty()) return utils::Error(invalidSyntax(path));
  // The file is read only when the error names a line.
  return utils::Error(invalidSyntaxAt(path, mark, fetchKeyByLineNumber(path, mark)));
}

}  // namespace settings
