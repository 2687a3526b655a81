#include "settings/record_io.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace settings {

using yamltree::Decoder;
using yamltree::Kind;
using yamltree::Node;

namespace {

// The YAML writer, with the first text it could not write faithfully.
struct Writer : YAML::Emitter {
  const char* key = "";  // the key whose value is being written
  std::string error;
};

// One field of a record: its YAML key, whether Save leaves it out when empty, and how its
// value is read, written and tested for emptiness.
template <class R>
struct Field {
  const char* key;
  bool omitEmpty;
  std::function<void(R&, const Node&, Decoder&)> decode;
  std::function<void(const R&, Writer&)> encode;
  std::function<bool(const R&)> isEmpty;
};

// A record: the name its shape errors use ("cannot unmarshal !!str into <name>") and its
// fields in file order.
template <class R>
struct Table {
  const char* name;
  std::vector<Field<R>> fields;
};

template <class R>
const Table<R>& table();

// ---- reading values -------------------------------------------------------------------

void decodeValue(std::string& out, const Node& n, Decoder& dec) {
  if (n.IsNull()) {
    out.clear();
  } else if (n.IsScalar()) {
    // Numbers and booleans stay text exactly as written.
    out = n.Scalar();
  } else {
    dec.Fail(n, "text");
  }
}

// Sign and magnitude of an integer node whose magnitude fits 64 bits.
bool readInteger(const Node& n, bool& neg, unsigned long long& mag) {
  bool overflow = false;
  return yamltree::Resolve(n) == Kind::Int && yamltree::ParseInteger(n.Scalar(), neg, mag, overflow) && !overflow;
}

void decodeValue(uint64_t& out, const Node& n, Decoder& dec) {
  if (n.IsNull()) {
    out = 0;
    return;
  }
  bool neg = false;
  unsigned long long mag = 0;
  if (readInteger(n, neg, mag) && (!neg || mag == 0)) {
    out = mag;
    return;
  }
  dec.Fail(n, "unsigned 64-bit integer");
}

bool toInt64(const Node& n, int64_t& out) {
  bool neg = false;
  unsigned long long mag = 0;
  if (!readInteger(n, neg, mag)) return false;
  constexpr unsigned long long maxPos = std::numeric_limits<int64_t>::max();
  if (!neg && mag > maxPos) return false;
  if (neg && mag > maxPos + 1) return false;
  out = neg ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
  return true;
}

void decodeValue(int64_t& out, const Node& n, Decoder& dec) {
  if (n.IsNull()) {
    out = 0;
  } else if (!toInt64(n, out)) {
    dec.Fail(n, "64-bit integer");
  }
}

void decodeValue(std::chrono::nanoseconds& out, const Node& n, Decoder& dec) {
  if (n.IsNull()) {
    out = std::chrono::nanoseconds(0);
    return;
  }
  Kind kind = yamltree::Resolve(n);
  if (kind == Kind::Int) {
    int64_t ns = 0;
    if (toInt64(n, ns)) {
      out = std::chrono::nanoseconds(ns);
      return;
    }
  } else if (kind == Kind::Str) {
    std::string why;
    if (ParseDuration(n.Scalar(), out, why)) return;
    dec.FailText(yamltree::Line(n), "cannot unmarshal !!str into duration: " + why);
    return;
  }
  dec.Fail(n, "duration");
}

void decodeValue(std::vector<std::string>& out, const Node& n, Decoder& dec) {
  out.clear();
  if (n.IsNull()) return;
  if (!n.IsSequence()) {
    dec.Fail(n, "list of text");
    return;
  }
  out.reserve(n.items.size());
  for (const Node* item : n.items) {
    std::string text;
    decodeValue(text, *item, dec);
    out.push_back(std::move(text));
  }
}

// Entries in document order, so that errors come in the order of the file.
template <class R>
void decodeRecord(R& out, const Node& n, Decoder& dec) {
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    dec.Fail(n, table<R>().name);
    return;
  }
  const auto& fields = table<R>().fields;
  for (const auto& [keyNode, value] : n.entries) {
    if (!yamltree::IsTextKey(*keyNode)) continue;
    const std::string& key = keyNode->Scalar();
    for (const auto& f : fields) {
      if (key == f.key) {
        f.decode(out, *value, dec);
        break;
      }
    }
  }
}

// A record that may be absent: present exactly when the value is a mapping.
template <class R>
void decodeValue(std::optional<R>& out, const Node& n, Decoder& dec) {
  out.reset();
  if (n.IsMap()) {
    decodeRecord(out.emplace(), n, dec);
  } else if (!n.IsNull()) {
    dec.Fail(n, table<R>().name);
  }
}

void decodeValue(Global& out, const Node& n, Decoder& dec) { decodeRecord(out, n, dec); }
void decodeValue(Stages& out, const Node& n, Decoder& dec) { decodeRecord(out, n, dec); }
void decodeValue(Stage& out, const Node& n, Decoder& dec) { decodeRecord(out, n, dec); }

// ---- emptiness ------------------------------------------------------------------------

bool isEmptyValue(const std::string& v) { return v.empty(); }
bool isEmptyValue(uint64_t v) { return v == 0; }
bool isEmptyValue(int64_t v) { return v == 0; }
bool isEmptyValue(std::chrono::nanoseconds v) { return v.count() == 0; }
bool isEmptyValue(const std::vector<std::string>& v) { return v.empty(); }
template <class R>
bool isEmptyValue(const std::optional<R>& v) {
  return !v.has_value();
}
template <class R>
bool isEmptyRecord(const R& r) {
  for (const auto& f : table<R>().fields) {
    if (!f.isEmpty(r)) return false;
  }
  return true;
}
bool isEmptyValue(const Global& v) { return isEmptyRecord(v); }
bool isEmptyValue(const Stages& v) { return isEmptyRecord(v); }
bool isEmptyValue(const Stage& v) { return isEmptyRecord(v); }

// ---- writing values -------------------------------------------------------------------

// Characters a YAML reader does not take back as written from a plain or quoted scalar:
// control characters other than tab and line feed, DEL, the C1 controls, the characters that
// YAML 1.1 readers take for line breaks (U+0085, U+2028, U+2029) and the byte order mark.
bool needsEscapes(const std::string& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
    auto next = [&](size_t k) { return i + k < v.size() ? static_cast<unsigned char>(v[i + k]) : 0; };
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;
    if (c == 0xEF && next(1) == 0xBB && next(2) == 0xBF) return true;
  }
  return false;
}

void encodeValue(Writer& e, const std::string& v) {
  // Text that is not UTF-8 has no YAML form, and the writer escapes the noncharacters U+FFFE
  // and U+FFFF (which YAML allows only escaped) as U+FFFD: either would change or lose the
  // text, or make a file that no reader takes.
  const char* problem = nullptr;
  if (!yamltree::IsValidUtf8(v)) {
    problem = "is not valid UTF-8";
  } else if (v.find("\xEF\xBF\xBE") != std::string::npos || v.find("\xEF\xBF\xBF") != std::string::npos) {
    problem = "holds U+FFFE or U+FFFF, which cannot be written";
  }
  if (problem) {
    if (e.error.empty()) e.error = std::string("yaml: the text of \"") + e.key + "\" " + problem;
    e << "";
  } else if (needsEscapes(v)) {
    e.SetOutputCharset(YAML::EscapeNonAscii);
    e << YAML::DoubleQuoted << v;
    e.SetOutputCharset(YAML::EmitNonAscii);
  } else if (!v.empty() && (yamltree::ResolvePlainText(v) != Kind::Str || v.find('\r') != std::string::npos)) {
    // Text that a YAML reader would take for a null, a boolean or a number is quoted, so that
    // every reader gets the text back. So is text with a carriage return: the writer leaves it
    // bare in a plain scalar, where a reader takes it for a line break and drops it.
    e << YAML::DoubleQuoted << v;
  } else {
    e << v;
  }
}
void encodeValue(Writer& e, uint64_t v) { e << static_cast<unsigned long long>(v); }
void encodeValue(Writer& e, int64_t v) { e << static_cast<long long>(v); }
void encodeValue(Writer& e, std::chrono::nanoseconds v) { e << FormatDuration(v); }
void encodeValue(Writer& e, const std::vector<std::string>& v) {
  if (v.empty()) {
    e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  e << YAML::BeginSeq;
  for (const auto& item : v) encodeValue(e, item);
  e << YAML::EndSeq;
}
template <class R>
void encodeRecord(Writer& e, const R& r) {
  e << YAML::BeginMap;
  for (const auto& f : table<R>().fields) {
    if (f.omitEmpty && f.isEmpty(r)) continue;
    e << YAML::Key << f.key << YAML::Value;
    e.key = f.key;
    f.encode(r, e);
  }
  e << YAML::EndMap;
}
template <class R>
void encodeValue(Writer& e, const std::optional<R>& v) {
  if (v) {
    encodeRecord(e, *v);
  } else {
    e << YAML::Null;
  }
}
void encodeValue(Writer& e, const Global& v) { encodeRecord(e, v); }
void encodeValue(Writer& e, const Stages& v) { encodeRecord(e, v); }
void encodeValue(Writer& e, const Stage& v) { encodeRecord(e, v); }

// ---- field tables ---------------------------------------------------------------------

template <class R, class V>
Field<R> field(const char* key, V R::*member, bool omitEmpty) {
  return Field<R>{key, omitEmpty, [member](R& r, const Node& n, Decoder& dec) { decodeValue(r.*member, n, dec); },
                  [member](const R& r, Writer& e) { encodeValue(e, r.*member); },
                  [member](const R& r) { return isEmptyValue(r.*member); }};
}

constexpr bool kOmit = true;
constexpr bool kKeep = false;

template <>
const Table<Config>& table<Config>() {
  static const Table<Config> t{"settings record",
                               {
                                   field("global_settings", &Config::GlobalSettings, kOmit),
                                   field("stages", &Config::StagesSettings, kOmit),
                                   field("workload", &Config::Workload, kOmit),
                               }};
  return t;
}

template <>
const Table<Global>& table<Global>() {
  static const Table<Global> t{"global settings",
                               {
                                   field("out_directory", &Global::OutDirectory, kOmit),
                                   field("web_credentials_filename", &Global::CredentialsFile, kOmit),
                                   field("web_service_url", &Global::Url, kOmit),
                                   field("web_service_token", &Global::Token, kOmit),
                                   field("device", &Global::Device, kOmit),
                               }};
  return t;
}

template <>
const Table<settings::Device>& table<settings::Device>() {
  static const Table<settings::Device> t{"device",
                                         {
                                             field("guid", &Device::Guid, kKeep),
                                             field("device_id", &Device::DeviceId, kKeep),
                                             field("signature", &Device::Signature, kKeep),
                                         }};
  return t;
}

template <>
const Table<Stages>& table<Stages>() {
  static const Table<Stages> t{"stages",
                               {
                                   field("readiness", &Stages::Readiness, kOmit),
                                   field("optimization", &Stages::Optimization, kOmit),
                                   field("validation", &Stages::Validation, kOmit),
                               }};
  return t;
}

template <>
const Table<Stage>& table<Stage>() {
  static const Table<Stage> t{"stage",
                              {
                                  field("duration", &Stage::Duration, kKeep),
                                  field("min_samples", &Stage::MinSamples, kKeep),
                                  field("min_configs", &Stage::MinConfigs, kKeep),
                                  field("configs_without_improvement", &Stage::ConfigsWithoutImprovement, kKeep),
                              }};
  return t;
}

// A run block made by the legacy conversion is not written: the file keeps the legacy keys it
// came from, which load back into the same record. Written out, the block would stand beside
// start_command and make the file invalid.
Field<Definition> runField() {
  Field<Definition> f = field("run", &Definition::Run, kOmit);
  f.isEmpty = [](const Definition& d) { return !d.Run || recordio::IsLegacyRunBlock(d); };
  return f;
}

template <>
const Table<Definition>& table<Definition>() {
  static const Table<Definition> t{"workload definition",
                                   {
                                       field("kind", &Definition::Kind, kKeep),
                                       field("parallel", &Definition::Parallel, kOmit),
                                       runField(),
                                       field("on_config_change", &Definition::OnConfigChange, kOmit),
                                       field("start_command", &Definition::StartCommand, kKeep),
                                       field("stop_command", &Definition::StopCommand, kKeep),
                                       field("timeout", &Definition::Timeout, kKeep),
                                       field("attachments", &Definition::Attachments, kKeep),
                                   }};
  return t;
}

template <>
const Table<CommandDefinition>& table<CommandDefinition>() {
  static const Table<CommandDefinition> t{"command block",
                                          {
                                              field("command", &CommandDefinition::Command, kKeep),
                                              field("timeout", &CommandDefinition::Timeout, kKeep),
                                              field("sample_after", &CommandDefinition::SampleAfter, kKeep),
                                              field("stop", &CommandDefinition::Stop, kKeep),
                                              field("abort_condition", &CommandDefinition::AbortCondition, kOmit),
                                          }};
  return t;
}

template <>
const Table<ParallelDefinition>& table<ParallelDefinition>() {
  static const Table<ParallelDefinition> t{"parallel block",
                                           {
                                               field("mode", &ParallelDefinition::Mode, kKeep),
                                               field("workers", &ParallelDefinition::Workers, kOmit),
                                               field("num_workers", &ParallelDefinition::NumWorkers, kOmit),
                                           }};
  return t;
}

template <>
const Table<AbortDefinition>& table<AbortDefinition>() {
  static const Table<AbortDefinition> t{"abort block",
                                        {
                                            field("condition", &AbortDefinition::Condition, kKeep),
                                            field("attempt_every", &AbortDefinition::AttemptEvery, kKeep),
                                        }};
  return t;
}

template <class R>
std::vector<std::string> keysOf() {
  std::vector<std::string> keys;
  for (const auto& f : table<R>().fields) keys.emplace_back(f.key);
  return keys;
}

}  // namespace

// The key lists are derived from the field tables once, on first use, and only read after.
template <class Record>
const std::vector<std::string>& buildValidationMap() {
  static const std::vector<std::string> keys = keysOf<Record>();
  return keys;
}
template const std::vector<std::string>& buildValidationMap<Definition>();
template const std::vector<std::string>& buildValidationMap<CommandDefinition>();
template const std::vector<std::string>& buildValidationMap<ParallelDefinition>();
template const std::vector<std::string>& buildValidationMap<AbortDefinition>();

namespace recordio {

void DecodeConfig(const Node& root, Config& out, Decoder& dec) { decodeRecord(out, root, dec); }

void DecodeWorkload(const Node& root, std::optional<Definition>& out, Decoder& dec) {
  out.reset();
  if (root.IsNull()) return;
  if (!root.IsMap()) {
    dec.Fail(root, table<Config>().name);
    return;
  }
  for (const auto& [key, value] : root.entries) {
    if (yamltree::IsTextKey(*key) && key->Scalar() == "workload") decodeValue(out, *value, dec);
  }
}

utils::Error EncodeConfig(const Config& config, std::string& out) {
  Writer e;
  e.SetIndent(2);
  encodeRecord(e, config);
  if (!e.error.empty()) return utils::Error(e.error);
  if (!e.good()) return utils::Error("yaml: " + e.GetLastError());
  out.assign(e.c_str(), e.size());
  out += '\n';
  return utils::Error();
}

bool IsLegacyRunBlock(const Definition& d) {
  return d.Run && d.Kind == "sync" && d.Run->Command == d.StartCommand && d.Run->Timeout == d.Timeout &&
         d.Run->Stop == d.StopCommand && d.Run->SampleAfter.empty() && !d.Run->AbortCondition;
}

}  // namespace recordio
}  // namespace settings
