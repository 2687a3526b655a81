#pragma once
// Internal to the settings library: parsing a settings file into a checked YAML tree, and
// turning tree nodes into record values with errors that carry their line.
#include <yaml-cpp/yaml.h>

#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace settings::yamltree {

// How a node reads under the YAML core schema (plain scalars are resolved by their text;
// quoted and block scalars are text).
enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };
Kind Resolve(const YAML::Node& node);
// How a plain (unquoted, untagged) scalar with this text reads.
Kind ResolvePlainText(const std::string& text);
// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map".
const char* TagName(Kind kind);
// The 1-based line of a node, 0 when unknown.
int Line(const YAML::Node& node);
// True when the key is text (a scalar that resolves to a string).
bool IsTextKey(const YAML::Node& key);

// Reads a plain or tagged integer scalar. Returns false when the text is not an integer.
// `overflow` is set when it is an integer whose magnitude exceeds 64 bits.
bool ParseInteger(const std::string& text, bool& negative, unsigned long long& magnitude,
                  bool& overflow);

// Collects value-shape errors while a tree is turned into records, each with its line.
class Decoder {
 public:
  void Fail(const YAML::Node& node, const std::string& into);
  void FailText(int line, std::string message);
  bool ok() const { return errors_.empty(); }
  // "yaml: unmarshal errors:\n  line N: ..." with the entries in line order; success if none.
  utils::Error Result() const;

 private:
  std::vector<std::pair<int, std::string>> errors_;
};

struct ParseResult {
  YAML::Node root;  // a null node for an empty document
  utils::Error err;  // syntax errors; the tree is unusable then
  Decoder problems;  // duplicate keys, to which callers add value-shape errors
};
// Parses the first document of `text`. Besides syntax errors ("yaml: line N: problem") it
// finds duplicate keys in any mapping and stops on nesting deeper than the reader handles
// safely and on aliases that expand the tree far beyond the text's size, so that later walks
// over the tree are bounded.
ParseResult Parse(const std::string& text);

}  // namespace settings::yamltree
