#include "yaml/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace yamltree {

bool ParseInteger(const std::string& text, bool& negative, unsigned long long& magnitude, bool& overflow) {
  negative = false;
  overflow = false;
  magnitude = 0;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  unsigned base = 10;
  if (i + 1 < text.size() && text[i] == '0') {
    char p = text[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) i += 2;
  }
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    if (magnitude > (~0ULL - digit) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + digit;
  }
  return true;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIntegerText(const std::string& t) {
  bool neg, overflow;
  unsigned long long mag;
  return ParseInteger(t, neg, mag, overflow);
}

bool isFloatText(const std::string& t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::string rest = t.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (i == 0 && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) return true;
  size_t intDigits = 0, fracDigits = 0;
  while (i < t.size() && isDigit(t[i])) ++i, ++intDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isDigit(t[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && isDigit(t[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == t.size();
}

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

}  // namespace

Kind ResolvePlainText(const std::string& t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Kind::Null;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return Kind::Bool;
  }
  if (isIntegerText(t)) return Kind::Int;
  if (isFloatText(t)) return Kind::Float;
  return Kind::Str;
}

Kind Resolve(const Node& node) {
  if (node.IsNull()) return Kind::Null;
  if (node.IsSequence()) return Kind::Seq;
  if (node.IsMap()) return Kind::Map;
  const std::string& tag = node.tag;
  const std::string& text = node.text;
  if (tag == "?" || tag.empty()) return ResolvePlainText(text);
  if (tag.rfind(kTagPrefix, 0) == 0) {
    std::string_view name = std::string_view(tag).substr(std::strlen(kTagPrefix));
    if (name == "null") return Kind::Null;
    if (name == "bool") return Kind::Bool;
    if (name == "int") return isIntegerText(text) ? Kind::Int : Kind::Str;
    if (name == "float") return Kind::Float;
  }
  // Quoted and block scalars ("!") and every other tag read as text.
  return Kind::Str;
}

const char* TagName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::Str: return "!!str";
    case Kind::Seq: return "!!seq";
    case Kind::Map: return "!!map";
  }
  return "!!str";
}

int Line(const Node& node) { return node.line; }

bool IsTextKey(const Node& key) { return key.IsScalar() && Resolve(key) == Kind::Str; }

bool IsValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr unsigned kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinOf[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

// Far beyond any settings file, and shallow enough for a small thread stack.
constexpr int kMaxDepth = 512;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// What the parser takes into an anchor or alias name.
bool isNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Positions in the text given to the parser. The parser counts characters; the tree and the
// error texts use byte offsets and lines split at "\n" only, as the key lookup of the error
// rewriting does. Positions are asked for mostly in increasing order, so a cursor that walks
// from the last answer keeps the whole parse linear.
class Positions {
 public:
  explicit Positions(std::string_view text) : t_(text) {
    ascii_ = std::none_of(text.begin(), text.end(), [](char c) { return c & 0x80; });
  }

  size_t Offset(size_t index) {
    if (ascii_) return std::min(index, t_.size());
    while (char_ < index && byte_ < t_.size()) {
      ++byte_;
      while (byte_ < t_.size() && isContinuation(t_[byte_])) ++byte_;
      ++char_;
    }
    while (char_ > index && byte_ > 0) {
      --byte_;
      while (byte_ > 0 && isContinuation(t_[byte_])) --byte_;
      --char_;
    }
    return byte_;
  }

  int Line(size_t offset) {
    offset = std::min(offset, t_.size());
    if (offset >= lineAt_) {
      line_ += static_cast<int>(std::count(t_.begin() + static_cast<std::ptrdiff_t>(lineAt_),
                                           t_.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    } else {
      line_ -= static_cast<int>(std::count(t_.begin() + static_cast<std::ptrdiff_t>(offset),
                                           t_.begin() + static_cast<std::ptrdiff_t>(lineAt_), '\n'));
    }
    lineAt_ = offset;
    return line_;
  }

 private:
  static bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  std::string_view t_;
  bool ascii_ = true;
  size_t char_ = 0, byte_ = 0;  // character index and byte offset of the character cursor
  size_t lineAt_ = 0;           // byte offset of the line cursor
  int line_ = 1;                // 1-based line at lineAt_
};

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  bool filled = false;
  ~EventHandle() {
    if (filled) yaml_event_delete(&event);
  }
};

// Builds the tree from the parser's events. The parser finds most syntax errors; the builder
// adds the checks it leaves out and that YAML requires: comments set apart by white space,
// flow content that spans lines indented more than the block around it, an end marker before
// the directives of a later document, plain scalars in flow collections that start with an
// indicator, block scalar headers, aliases to anchors that exist and are complete, unique
// keys.
class Builder {
 public:
  Builder(std::string_view text, std::deque<Node>& nodes) : t_(text), pos_(text), nodes_(nodes) {}

  utils::Error Run();
  const Node* root() const { return root_; }
  const std::vector<const Node*>& documents() const { return documents_; }
  bool sawAlias() const { return sawAlias_; }
  std::vector<std::pair<int, std::string>>& duplicates() { return duplicates_; }

 private:
  struct Open {
    Node* node;
    bool flow;
    // Leading blanks that a continuation line of flow content inside this node needs; -1 for a
    // block mapping whose first key is not read yet.
    int minIndent;
    size_t start;  // byte offset where the node starts
    const Node* key = nullptr;
    bool haveKey = false;
    int keyColumn = -1;  // a block mapping's column, from where its latest key starts
  };

  utils::Error errorAt(size_t offset, const std::string& problem) {
    return utils::Error("yaml: line " + std::to_string(pos_.Line(offset)) + ": " + problem);
  }
  utils::Error parserError(const yaml_parser_t& p);
  utils::Error checkGap(size_t from, size_t to);
  utils::Error checkYamlDirectives(size_t from, size_t to);
  utils::Error checkContinuation(size_t from, size_t to, int minIndent, bool skipComments);
  size_t skipProperties(size_t from, size_t to, size_t* anchor = nullptr) const;
  utils::Error checkNameEnd(size_t at);
  utils::Error checkAnchor(size_t from, size_t to);
  utils::Error checkBlockScalarHeader(size_t from, size_t to);
  utils::Error checkBlockScalarLeadingLines(size_t from, size_t to);
  utils::Error checkPlainInFlow(size_t at, const std::string& text);
  void checkDuplicates(const Node& map);

  // The first "\n" in [from, to), else `to`: searches never run past the node at hand, which
  // keeps a long line of many small nodes linear.
  size_t newlineIn(size_t from, size_t to) const {
    if (from >= to) return to;
    const void* nl = std::memchr(t_.data() + from, '\n', to - from);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - t_.data()) : to;
  }
  size_t lineStart(size_t offset) const {
    if (offset == 0) return 0;
    size_t nl = t_.rfind('\n', offset - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }
  int columnOf(size_t offset) const { return static_cast<int>(offset - lineStart(offset)); }
  int leadingSpaces(size_t offset) const {
    const size_t ls = lineStart(offset);
    int n = 0;
    while (ls + static_cast<size_t>(n) < t_.size() && t_[ls + static_cast<size_t>(n)] == ' ') ++n;
    return n;
  }
  // What flow content in the current context needs (0 at document level: no constraint).
  int contextIndent() const { return stack_.empty() ? 0 : std::max(stack_.back().minIndent, 0); }
  bool inFlow() const { return !stack_.empty() && stack_.back().flow; }

  Node& newNode(Node::Type type, const char* tag, size_t start) {
    Node& n = nodes_.emplace_back();
    n.type = type;
    n.tag = tag;
    n.line = pos_.Line(start);
    return n;
  }
  // A node begins at `start`: the first key of a block mapping fixes its indentation.
  void childStarts(size_t start) {
    if (stack_.empty()) return;
    Open& parent = stack_.back();
    if (parent.minIndent < 0) parent.minIndent = leadingSpaces(start) + 1;
    if (!parent.flow && parent.node->IsMap() && !parent.haveKey) parent.keyColumn = columnOf(start);
  }
  void addAnchor(const yaml_char_t* anchor, const Node& node) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = &node;
  }
  // A finished node goes to its parent (or is the document's root).
  void attach(const Node& node) {
    if (stack_.empty()) {
      documents_.push_back(&node);
      if (!root_) root_ = &node;
      return;
    }
    Open& parent = stack_.back();
    if (parent.node->IsSequence()) {
      parent.node->items.push_back(&node);
    } else if (!parent.haveKey) {
      parent.key = &node;
      parent.haveKey = true;
    } else {
      parent.node->entries.emplace_back(parent.key, &node);
      parent.haveKey = false;
    }
  }

  std::string_view t_;
  Positions pos_;
  std::deque<Node>& nodes_;
  std::vector<Open> stack_;
  std::unordered_map<std::string, const Node*> anchors_;
  const Node* root_ = nullptr;
  std::vector<const Node*> documents_;
  bool sawAlias_ = false;
  std::vector<std::pair<int, std::string>> duplicates_;
};

utils::Error Builder::parserError(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return utils::Error("yaml: out of memory");
  std::string problem = p.problem ? p.problem : "invalid syntax";
  if (p.error == YAML_READER_ERROR) return errorAt(p.problem_offset, problem);
  // The line is where the faulty construct starts (the open quote, the key without a colon,
  // the open bracket), which the parser gives as the context; a block collection as context
  // would only name the start of the enclosing section, so there the problem's own place is
  // used.
  bool useContext = p.context && std::strncmp(p.context, "while parsing a block", 21) != 0;
  if (p.context) problem += std::string(" ") + p.context;
  const yaml_mark_t& mark = useContext ? p.context_mark : p.problem_mark;
  return errorAt(pos_.Offset(mark.index), problem);
}

// Between two events lie only indicators, white space and comments; a comment must be set
// apart from what comes before it.
utils::Error Builder::checkGap(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (t_[i] != '#') continue;
    if (i > 0 && !isBlankOrBreak(t_[i - 1])) {
      return errorAt(i, "comment not separated from content by white space");
    }
    i = newlineIn(i, to);
  }
  return utils::Error();
}

utils::Error Builder::checkYamlDirectives(size_t from, size_t to) {
  for (size_t ls = from; ls < to;) {
    size_t le = newlineIn(ls, to);
    if (t_.substr(ls, le - ls).rfind("%YAML", 0) == 0) {
      for (size_t i = ls + 1; i < le; ++i) {
        if (t_[i] == '#' && !isBlank(t_[i - 1])) {
          return errorAt(i, "comment not separated from content by white space");
        }
      }
    }
    ls = le + 1;
  }
  return utils::Error();
}

// Every line of multi-line flow content after its first (a quoted scalar, a flow collection)
// must be indented more than the block collection it stands in. Lines of white space only, and
// comment lines between flow entries, may stand anywhere.
utils::Error Builder::checkContinuation(size_t from, size_t to, int minIndent, bool skipComments) {
  if (minIndent <= 0) return utils::Error();
  for (size_t nl = newlineIn(from, to); nl + 1 < to; nl = newlineIn(nl + 1, to)) {
    size_t i = nl + 1;
    int spaces = 0;
    while (i < to && t_[i] == ' ') ++i, ++spaces;
    while (i < to && isBlank(t_[i])) ++i;
    if (i >= to || t_[i] == '\n' || t_[i] == '\r') continue;
    if (skipComments && t_[i] == '#') continue;
    if (spaces < minIndent) return errorAt(nl + 1, "flow content not indented more than its block");
  }
  return utils::Error();
}

// The offset where the content of a node starts, past its anchor, tag and any comments or line
// breaks between them.
size_t Builder::skipProperties(size_t i, size_t to, size_t* anchor) const {
  for (;;) {
    while (i < to && isBlankOrBreak(t_[i])) ++i;
    if (i >= to) return to;
    if (t_[i] == '&' && anchor) *anchor = i;
    if (t_[i] == '&' || (t_[i] == '!' && (i + 1 >= to || t_[i + 1] != '<'))) {
      while (i < to && !isBlankOrBreak(t_[i])) ++i;
    } else if (t_[i] == '!') {
      size_t close = t_.find('>', i);
      if (close == std::string_view::npos || close >= to) return to;
      i = close + 1;
    } else if (t_[i] == '#') {
      while (i < to && t_[i] != '\n') ++i;
    } else {
      return i;
    }
  }
}

// The parser ends an anchor or alias name at the first character that is not a letter, digit,
// "-" or "_", where YAML ends it only at white space or a flow indicator: "&a:b x" would read as
// the anchor "a" on the text ":b x". A name that the parser would cut short is refused.
utils::Error Builder::checkNameEnd(size_t at) {
  size_t i = at + 1;
  while (i < t_.size() && isNameChar(t_[i])) ++i;
  if (i >= t_.size() || isBlankOrBreak(t_[i]) || std::strchr(",[]{}", t_[i]) != nullptr) return utils::Error();
  return errorAt(at, std::string("anchor or alias name followed by \"") + t_[i] + "\" without white space");
}

utils::Error Builder::checkAnchor(size_t from, size_t to) {
  size_t anchor = std::string_view::npos;
  skipProperties(from, to, &anchor);
  return anchor == std::string_view::npos ? utils::Error() : checkNameEnd(anchor);
}

// "|" or ">" and their indicators may be followed by a comment only after white space.
utils::Error Builder::checkBlockScalarHeader(size_t from, size_t to) {
  size_t i = skipProperties(from, to);
  if (i >= to || (t_[i] != '|' && t_[i] != '>')) return utils::Error();
  ++i;
  while (i < to && (t_[i] == '+' || t_[i] == '-' || (t_[i] >= '0' && t_[i] <= '9'))) ++i;
  if (i < to && t_[i] == '#') return errorAt(i, "comment not separated from content by white space");
  return utils::Error();
}

// Without an indentation indicator, a block scalar's indentation is that of its first non-empty
// line, and no empty line before it may hold more spaces. The parser takes the most spaces of
// those empty lines instead; where the first non-empty line is a comment indented less than that
// but more than the scalar's parent, the parser ends the scalar there and accepts the document.
utils::Error Builder::checkBlockScalarLeadingLines(size_t from, size_t to) {
  size_t i = skipProperties(from, to);
  if (i >= to || (t_[i] != '|' && t_[i] != '>')) return utils::Error();
  for (++i; i < to && !isBlankOrBreak(t_[i]) && t_[i] != '#'; ++i) {
    if (t_[i] >= '1' && t_[i] <= '9') return utils::Error();  // explicit indentation
  }
  const size_t first = newlineIn(i, t_.size()) + 1;
  // Leading spaces of the first non-empty line after the header, and whether it is a comment.
  auto spacesOf = [&](size_t ls, bool& empty) {
    size_t k = ls;
    while (k < t_.size() && t_[k] == ' ') ++k;
    empty = k >= t_.size() || t_[k] == '\n' || t_[k] == '\r';
    return static_cast<int>(k - ls);
  };
  size_t ls = first;
  bool empty = true;
  int spaces = 0;
  for (; ls < t_.size(); ls = newlineIn(ls, t_.size()) + 1) {
    spaces = spacesOf(ls, empty);
    if (!empty) break;
  }
  if (ls >= t_.size() || t_[ls + static_cast<size_t>(spaces)] != '#') return utils::Error();
  // The parent's column; an estimate can only be too large, which lets a document pass.
  int parent = -1;
  if (!stack_.empty()) parent = stack_.back().node->IsMap() ? stack_.back().keyColumn : columnOf(stack_.back().start);
  if (spaces <= parent) return utils::Error();
  for (size_t e = first; e < ls; e = newlineIn(e, t_.size()) + 1) {
    if (spacesOf(e, empty) > spaces) {
      return errorAt(e, "empty line of a block scalar indented more than its first non-empty line");
    }
  }
  return utils::Error();
}

// In a flow collection a plain scalar may start with "-", "?" or ":" only when a character
// that may stand in it follows.
utils::Error Builder::checkPlainInFlow(size_t at, const std::string& text) {
  if (text.empty() || (text[0] != '-' && text[0] != '?' && text[0] != ':')) return utils::Error();
  if (text.size() > 1 && !isBlankOrBreak(text[1]) && std::strchr(",[]{}", text[1]) == nullptr) {
    return utils::Error();
  }
  return errorAt(at, std::string("plain scalar in a flow collection cannot start with \"") + text[0] + "\" here");
}

void Builder::checkDuplicates(const Node& map) {
  if (map.entries.size() < 2) return;
  // (kind, text) -> line of the first occurrence; keys that are collections are not compared.
  std::unordered_map<std::string, int> seen;
  seen.reserve(map.entries.size());
  for (const auto& entry : map.entries) {
    const Node* key = entry.first;
    if (!key->IsScalar() && !key->IsNull()) continue;
    Kind k = Resolve(*key);
    std::string id = std::string(TagName(k)) + '\0' + (k == Kind::Null ? std::string() : key->text);
    auto [pos, fresh] = seen.emplace(std::move(id), key->line);
    if (!fresh) {
      std::string msg = "mapping key \"" + (k == Kind::Null ? std::string() : key->text) + "\" already defined";
      if (pos->second > 0) msg += " at line " + std::to_string(pos->second);
      duplicates_.emplace_back(key->line, std::move(msg));
    }
  }
}

utils::Error Builder::Run() {
  ParserHandle handle;
  yaml_parser_t& p = handle.parser;
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(t_.data()), t_.size());
  // A UTF-8 byte order mark is taken off before the parse; positions are then bytes of UTF-8.
  yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
  size_t covered = 0;           // bytes up to here belong to events or were checked
  bool lastEndExplicit = true;  // the previous document ended with "..." (or there was none)
  for (;;) {
    EventHandle ev;
    if (!yaml_parser_parse(&p, &ev.event)) return parserError(p);
    ev.filled = true;
    const yaml_event_t& e = ev.event;
    size_t start = pos_.Offset(e.start_mark.index);
    size_t end = std::max(start, pos_.Offset(e.end_mark.index));
    if (start > covered) {
      if (utils::Error err = checkGap(covered, start)) return err;
    }
    covered = std::max(covered, end);

    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: break;
      case YAML_STREAM_END_EVENT: return utils::Error();
      case YAML_DOCUMENT_START_EVENT: {
        bool directives = e.data.document_start.version_directive != nullptr ||
                          e.data.document_start.tag_directives.start != e.data.document_start.tag_directives.end;
        if (directives && !lastEndExplicit) {
          return errorAt(start, "directives after a document need the end marker \"...\" before them");
        }
        if (e.data.document_start.version_directive) {
          if (utils::Error err = checkYamlDirectives(start, end)) return err;
        }
        anchors_.clear();
        break;
      }
      case YAML_DOCUMENT_END_EVENT: lastEndExplicit = !e.data.document_end.implicit; break;
      case YAML_ALIAS_EVENT: {
        childStarts(start);
        if (utils::Error err = checkNameEnd(start)) return err;
        sawAlias_ = true;
        auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (it == anchors_.end()) {
          return errorAt(start, std::string("unknown anchor '") + reinterpret_cast<const char*>(e.data.alias.anchor) +
                                    "' referenced");
        }
        if (!it->second->complete) return errorAt(start, "alias refers to a node that contains it");
        attach(*it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        childStarts(start);
        const auto& s = e.data.scalar;
        if (s.anchor) {
          if (utils::Error err = checkAnchor(start, end)) return err;
        }
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        if (plain && s.tag == nullptr && ResolvePlainText(text) == Kind::Null) {
          Node& n = newNode(Node::Type::Null, "?", start);
          n.complete = true;
          addAnchor(s.anchor, n);
          attach(n);
          break;
        }
        if (s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
          size_t quote = skipProperties(start, end);
          if (utils::Error err = checkContinuation(quote, end, contextIndent(), false)) return err;
        } else if (s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE) {
          if (utils::Error err = checkBlockScalarHeader(start, end)) return err;
          if (utils::Error err = checkBlockScalarLeadingLines(start, end)) return err;
        } else if (plain && inFlow()) {
          if (utils::Error err = checkPlainInFlow(start, text)) return err;
        }
        const char* tag = s.tag ? reinterpret_cast<const char*>(s.tag) : (plain ? "?" : "!");
        Node& n = newNode(Node::Type::Scalar, tag, start);
        n.text = std::move(text);
        n.complete = true;
        addAnchor(s.anchor, n);
        attach(n);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        childStarts(start);
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
          return errorAt(start, "document is nested too deeply");
        }
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        if (anchor) {
          if (utils::Error err = checkAnchor(start, end)) return err;
        }
        bool flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        Node& n = newNode(seq ? Node::Type::Sequence : Node::Type::Map, tag ? reinterpret_cast<const char*>(tag) : "?",
                          start);
        addAnchor(anchor, n);
        int minIndent = flow ? contextIndent() : seq ? leadingSpaces(start) + 1 : -1;
        stack_.push_back(Open{&n, flow, minIndent, start});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open open = stack_.back();
        stack_.pop_back();
        // Flow content inside flow content was covered with its outermost collection.
        if (open.flow && !inFlow()) {
          if (utils::Error err = checkContinuation(open.start, end, open.minIndent, true)) return err;
        }
        if (open.node->IsMap()) checkDuplicates(*open.node);
        open.node->complete = true;
        attach(*open.node);
        break;
      }
    }
  }
}

// Walks the tree as aliases expand it: stops on trees that are too deep or that aliases expand
// far beyond the size of the text.
class TreeCheck {
 public:
  explicit TreeCheck(size_t text_size) : budget_(static_cast<long long>(text_size) * 4 + 10000) {}

  bool Visit(const Node& node, int depth) {
    if (--budget_ < 0) {
      fatal_ = utils::Error("yaml: document contains excessive aliasing");
      return false;
    }
    if (depth > kMaxDepth) {
      fatal_ = utils::Error("yaml: line " + std::to_string(node.line) + ": document is nested too deeply");
      return false;
    }
    for (const Node* item : node.items) {
      if (!Visit(*item, depth + 1)) return false;
    }
    for (const auto& [key, value] : node.entries) {
      if (!Visit(*key, depth + 1) || !Visit(*value, depth + 1)) return false;
    }
    return true;
  }

  utils::Error fatal_;

 private:
  long long budget_;
};

const Node& nullNode() {
  static const Node node = [] {
    Node n;
    n.tag = "?";
    n.complete = true;
    return n;
  }();
  return node;
}

}  // namespace

ParseResult Parse(const std::string& text) {
  ParseResult r;
  r.root = &nullNode();
  auto nodes = std::make_shared<std::deque<Node>>();
  r.nodes = nodes;
  std::string_view body(text);
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.remove_prefix(3);
  Builder builder(body, *nodes);
  if (utils::Error err = builder.Run()) {
    r.err = err;
    return r;
  }
  // Without aliases the tree is no larger than the text and no deeper than the build allows.
  if (builder.sawAlias()) {
    TreeCheck check(text.size());
    for (const Node* doc : builder.documents()) {
      if (!check.Visit(*doc, 0)) {
        r.err = check.fatal_;
        return r;
      }
    }
  }
  if (builder.root()) r.root = builder.root();
  // Duplicate keys are reported with the value-shape errors, so the earliest problem leads.
  for (auto& [line, msg] : builder.duplicates()) r.problems.FailText(line, std::move(msg));
  return r;
}

void Decoder::Fail(const Node& node, const std::string& into) {
  FailText(Line(node), std::string("cannot unmarshal ") + TagName(Resolve(node)) + " into " + into);
}

void Decoder::FailText(int line, std::string message) { errors_.emplace_back(line, std::move(message)); }

utils::Error Decoder::Result() const {
  if (errors_.empty()) return utils::Error();
  auto sorted = errors_;
  // Entries without a line go last; the first line number in the text is the earliest problem.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    int la = a.first > 0 ? a.first : INT32_MAX;
    int lb = b.first > 0 ? b.first : INT32_MAX;
    return la < lb;
  });
  std::string text = "yaml: unmarshal errors:";
  for (const auto& [line, msg] : sorted) {
    text += "\n  ";
    if (line > 0) text += "line " + std::to_string(line) + ": ";
    text += msg;
  }
  return utils::Error(std::move(text));
}

}  // namespace yamltree
