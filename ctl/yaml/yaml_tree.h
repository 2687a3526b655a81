#pragma once
// The strict YAML builder of the settings files: parsing one into a checked YAML tree, and
// turning tree nodes into record values with errors that carry their line.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace yamltree {

// One node of a parsed document. Nodes are owned by the parse result; an alias is the very
// node its anchor names, so one node may stand at several places of the tree.
struct Node {
  enum class Type { Null, Scalar, Sequence, Map };
  Type type = Type::Null;
  std::string text;  // a scalar's text
  // "?" for an untagged plain scalar, "!" for other untagged nodes, else the resolved tag
  // ("tag:yaml.org,2002:int", "!local", ...).
  std::string tag;
  int line = 0;                    // 1-based line where the node starts (with its anchor or tag)
  std::vector<const Node*> items;  // a sequence's items
  std::vector<std::pair<const Node*, const Node*>> entries;  // a mapping's entries, in file order
  bool complete = false;  // set when the node's end is read; an alias to an open node is a cycle

  bool IsNull() const { return type == Type::Null; }
  bool IsScalar() const { return type == Type::Scalar; }
  bool IsSequence() const { return type == Type::Sequence; }
  bool IsMap() const { return type == Type::Map; }
  const std::string& Scalar() const { return text; }
};

// How a node reads under the YAML core schema (plain scalars are resolved by their text;
// quoted and block scalars are text).
enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };
Kind Resolve(const Node& node);
// How a plain (unquoted, untagged) scalar with this text reads.
Kind ResolvePlainText(const std::string& text);
// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map".
const char* TagName(Kind kind);
// The 1-based line of a node, 0 when unknown.
int Line(const Node& node);
// True when the key is text (a scalar that resolves to a string).
bool IsTextKey(const Node& key);

// Reads a plain or tagged integer scalar. Returns false when the text is not an integer.
// `overflow` is set when it is an integer whose magnitude exceeds 64 bits.
bool ParseInteger(const std::string& text, bool& negative, unsigned long long& magnitude, bool& overflow);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool IsValidUtf8(const std::string& text);

// Collects value-shape errors while a tree is turned into records, each with its line.
class Decoder {
 public:
  void Fail(const Node& node, const std::string& into);
  void FailText(int line, std::string message);
  bool ok() const { return errors_.empty(); }
  // "yaml: unmarshal errors:\n  line N: ..." with the entries in line order; success if none.
  utils::Error Result() const;

 private:
  std::vector<std::pair<int, std::string>> errors_;
};

struct ParseResult {
  const Node* root = nullptr;                     // never null: the null node for an empty document or an error
  utils::Error err;                               // syntax errors; the tree is unusable then
  Decoder problems;                               // duplicate keys, to which callers add value-shape errors
  std::shared_ptr<const std::deque<Node>> nodes;  // owns every node of the tree
};
// Parses `text` as a YAML stream and gives the tree of its first document. Any syntax error
// anywhere in the stream fails the parse ("yaml: line N: problem", the line where the faulty
// construct starts). Besides, it finds duplicate keys in any mapping and stops on nesting deeper
// than the reader handles safely, on alias cycles and on aliases that expand the tree far beyond
// the text's size, so that later walks over the tree are bounded.
ParseResult Parse(const std::string& text);

}  // namespace yamltree
