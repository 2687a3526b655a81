#include "settings/yaml_tree.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace settings::yamltree {

bool ParseInteger(const std::string& text, bool& negative, unsigned long long& magnitude,
                  bool& overflow) {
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

Kind Resolve(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return Kind::Null;
  if (node.IsSequence()) return Kind::Seq;
  if (node.IsMap()) return Kind::Map;
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?" || tag.empty()) return ResolvePlainText(text);
  if (tag.rfind(kTagPrefix, 0) == 0) {
    std::string name = tag.substr(std::strlen(kTagPrefix));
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

int Line(const YAML::Node& node) {
  int line = node.Mark().line;
  return line >= 0 ? line + 1 : 0;
}

bool IsTextKey(const YAML::Node& key) { return key.IsScalar() && Resolve(key) == Kind::Str; }

namespace {

// Walks the whole tree once: finds duplicate keys and stops on trees that are too deep (also
// alias cycles) or that aliases expand far beyond the size of the text.
class TreeCheck {
 public:
  explicit TreeCheck(size_t text_size) : budget_(static_cast<long long>(text_size) * 4 + 10000) {}

  bool Visit(const YAML::Node& node, int depth) {
    if (--budget_ < 0) {
      fatal_ = utils::Error("yaml: document contains excessive aliasing");
      return false;
    }
    if (depth > kMaxDepth) {
      int line = Line(node);
      fatal_ = line > 0 ? utils::Error("yaml: line " + std::to_string(line) +
                                       ": document is nested too deeply")
                        : utils::Error("yaml: document is nested too deeply");
      return false;
    }
    if (node.IsSequence()) {
      for (const auto& item : node) {
        if (!Visit(item, depth + 1)) return false;
      }
    } else if (node.IsMap()) {
      std::map<std::pair<std::string, std::string>, int> seen;  // (kind, text) -> first line
      for (const auto& entry : node) {
        const YAML::Node& key = entry.first;
        if (key.IsScalar() || key.IsNull()) {
          Kind k = Resolve(key);
          std::pair<std::string, std::string> id(TagName(k), k == Kind::Null ? "" : key.Scalar());
          auto [pos, fresh] = seen.emplace(id, Line(key));
          if (!fresh) {
            std::string msg = "mapping key \"" + id.second + "\" already defined";
            if (pos->second > 0) msg += " at line " + std::to_string(pos->second);
            duplicates_.emplace_back(Line(key), std::move(msg));
          }
        }
        if (!Visit(key, depth + 1)) return false;
        if (!Visit(entry.second, depth + 1)) return false;
      }
    }
    return true;
  }

  utils::Error fatal_;
  std::vector<std::pair<int, std::string>> duplicates_;

 private:
  // Far beyond any settings file, and shallow enough for a small thread stack.
  static constexpr int kMaxDepth = 512;
  long long budget_;
};

}  // namespace

ParseResult Parse(const std::string& text) {
  ParseResult r;
  // On a throw the root is never assigned and stays the null node.
  try {
    r.root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    if (e.mark.line >= 0) {
      r.err = utils::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    } else {
      r.err = utils::Error("yaml: " + e.msg);
    }
    return r;
  } catch (const std::exception& e) {
    r.err = utils::Error(std::string("yaml: ") + e.what());
    return r;
  }
  // The reader accepts a quoted scalar left open at the end of a text that ends in a line
  // break, swallowing the rest of the file into that text. Without the final line breaks it
  // reports the open quote, so a second parse of that form catches it.
  size_t last = text.find_last_not_of("\r\n");
  if (last != std::string::npos && last + 1 < text.size() && text.find_first_of("'\"") != std::string::npos) {
    try {
      YAML::Load(text.substr(0, last + 1));
    } catch (const YAML::ParserException& e) {
      if (e.msg == YAML::ErrorMsg::EOF_IN_SCALAR) {
        r.err = utils::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
        r.root = YAML::Node();
        return r;
      }
    } catch (const std::exception&) {
    }
  }
  TreeCheck check(text.size());
  if (!check.Visit(r.root, 0)) {
    r.err = check.fatal_;
    r.root = YAML::Node();
    return r;
  }
  // Duplicate keys are reported with the value-shape errors, so the earliest problem leads.
  for (auto& [line, msg] : check.duplicates_) r.problems.FailText(line, std::move(msg));
  return r;
}

void Decoder::Fail(const YAML::Node& node, const std::string& into) {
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

}  // namespace settings::yamltree
