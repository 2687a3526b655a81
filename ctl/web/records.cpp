/*
 * Converts between the web service's JSON bodies and the records of records.h. Decoding first runs
 * ParseJson, which rejects overly deep nesting before nlohmann's parser builds a tree. The
 * readRecord overloads then walk that tree with typed read helpers, which throw DecodeError on a
 * wrong type. decodeInto, or the list and response decoders, catch that and return it as a
 * utils::Error. Encoding builds ordered JSON objects with ToJson, and Dump renders them compactly.
 */
#include "web/records.h"

#include <strings.h>

#include <stdexcept>

namespace web {

namespace {

// ---- decoding ---------------------------------------------------------------------------

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message names the JSON type found, the member and the expected type, e.g. json: cannot
// unmarshal string into field "id" of type int64.
[[noreturn]] void mismatch(const Json& v, const char* key, const char* type) {
  throw DecodeError(std::string("json: cannot unmarshal ") + v.type_name() + " into field \"" + key + "\" of type " +
                    type);
}

// The member, or null when it is missing.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A null member counts as missing, so the caller's field keeps whatever value it already held.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void read(const Json& obj, const char* key, std::string& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_string()) mismatch(*v, key, "string");
    out = v->get<std::string>();
  }
}

void read(const Json& obj, const char* key, int64_t& out) {
  if (const Json* v = member(obj, key)) {
    if (v->is_number_integer()) {
      // An unsigned value above INT64_MAX does not fit, so 9223372036854775808 is rejected. A
      // fractional number such as 1.5 fails is_number_integer and falls through to the mismatch
      // below.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) mismatch(*v, key, "int64");
      out = v->get<int64_t>();
      return;
    }
    mismatch(*v, key, "int64");
  }
}

void read(const Json& obj, const char* key, double& out) {
  if (const Json* v = member(obj, key)) {
    // Any JSON number is accepted, integers included; 3 reads as 3.0.
    if (!v->is_number()) mismatch(*v, key, "float64");
    out = v->get<double>();
  }
}

void read(const Json& obj, const char* key, bool& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_boolean()) mismatch(*v, key, "bool");
    out = v->get<bool>();
  }
}

void read(const Json& obj, const char* key, Time& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_string()) mismatch(*v, key, "time");
    std::string why;
    // Parse reports its reason in `why`, and the raw text goes into the message so the bad value
    // can be seen.
    if (!Time::Parse(v->get<std::string>(), out, why)) {
      throw DecodeError("parsing time \"" + v->get<std::string>() + "\" of field \"" + key + "\": " + why);
    }
  }
}

// Unlike the typed readers, this keeps a null value and any type, so the field holds exactly what
// the body held; a missing member leaves it unchanged.
void readAny(const Json& obj, const char* key, Json& out) {
  auto it = obj.find(key);
  if (it != obj.end()) out = *it;
}

// The value must be an object to be read as a record (null leaves the record as it is).
bool isRecord(const Json& v, const char* what) {
  if (v.is_null()) return false;
  // Any non-object, such as an array or a number, is a decoding error naming the record type.
  if (!v.is_object()) throw DecodeError(std::string("json: cannot unmarshal ") + v.type_name() + " into " + what);
  return true;
}

void readRecord(const Json& v, DeviceProps& p) {
  if (!isRecord(v, "DeviceProps")) return;
  read(v, "mac", p.Mac);
  read(v, "ip", p.Ip);
  read(v, "hostname", p.Hostname);
}

void readRecord(const Json& v, DeviceDescription& d) {
  if (!isRecord(v, "DeviceDescription")) return;
  read(v, "guid", d.Guid);
  read(v, "device_id", d.DeviceId);
  read(v, "signature", d.Signature);
  // Props is nested, so it is read only when present and not null; otherwise it keeps its
  // defaults.
  if (const Json* p = member(v, "props")) readRecord(*p, d.Props);
}

void readRecord(const Json& v, config::ProjectData& p) {
  if (!isRecord(v, "ProjectData")) return;
  read(v, "guid", p.Guid);
  read(v, "name", p.Name);
  read(v, "description", p.Description);
}

void readRecord(const Json& v, Author& a) {
  if (!isRecord(v, "Author")) return;
  read(v, "last_login", a.LastLogin);
  read(v, "date_joined", a.DateJoined);
  read(v, "id", a.Id);
  read(v, "email", a.Email);
  read(v, "first_name", a.FirstName);
  read(v, "last_name", a.LastName);
  read(v, "display", a.Display);
  read(v, "is_onboard", a.IsOnboard);
  read(v, "username", a.Username);
}

void readRecord(const Json& v, ProjectInfo& p) {
  if (!isRecord(v, "ProjectInfo")) return;
  // The project's guid, name and description sit at the top level of the same object, so they are
  // read from v itself rather than from a nested member.
  readRecord(v, p.Project);
  if (const Json* a = member(v, "author")) readRecord(*a, p.Author);
  read(v, "created_at", p.CreatedAt);
  read(v, "updated_at", p.UpdatedAt);
  read(v, "experiment_count", p.ExperimentCount);
  read(v, "improvement", p.Improvement);
  read(v, "definition_set", p.DefinitionSet);
}

void readRecord(const Json& v, ActiveProjectInfo& p) {
  if (!isRecord(v, "ActiveProjectInfo")) return;
  read(v, "project", p.Project);
  read(v, "config", p.Config);
  read(v, "workload_script", p.WorkloadScript);
  read(v, "settings", p.Settings);
  if (const Json* w = member(v, "workload")) {
    if (!w->is_object()) mismatch(*w, "workload", "map[string]string");
    for (auto it = w->begin(); it != w->end(); ++it) {
      // A null workload entry is kept as an empty string instead of being dropped or rejected.
      if (it->is_null()) {
        p.Workload[it.key()] = "";
        continue;
      }
      if (!it->is_string()) mismatch(*it, "workload", "map[string]string");
      p.Workload[it.key()] = it->get<std::string>();
    }
  }
}

void readRecord(const Json& v, DevicesResponse& r) {
  if (!isRecord(v, "DevicesResponse")) return;
  read(v, "count", r.Count);
  read(v, "next", r.Next);
  read(v, "previous", r.Previous);
  if (const Json* results = member(v, "results")) {
    if (!results->is_array()) mismatch(*results, "results", "[]DeviceDescription");
    for (const Json& entry : *results) {
      // Null entries are skipped. Any other non-object entry makes readRecord throw through
      // isRecord, which fails the whole response.
      if (entry.is_null()) continue;
      DeviceDescription d;
      readRecord(entry, d);
      r.Results.push_back(std::move(d));
    }
  }
}

void readRecord(const Json& v, SlmSession& s) {
  if (!isRecord(v, "SlmSession")) return;
  read(v, "guid", s.Guid);
  read(v, "definition", s.Definition);
  readAny(v, "metadata", s.Metadata);
  readAny(v, "inventory", s.Inventory);
  readAny(v, "attachments", s.Attachments);
  read(v, "starts_at", s.StartsAt);
  read(v, "ends_at", s.EndsAt);
  read(v, "device_id", s.DeviceId);
}

template <class Record>
utils::Error decodeInto(const std::string& body, Record& out) {
  // A parse failure is returned as is; only errors thrown by the readers are converted below.
  Json j;
  if (utils::Error err = ParseJson(body, j)) return err;
  try {
    readRecord(j, out);
  } catch (const DecodeError& e) {
    return utils::Error(e.what());
  }
  return {};
}

}  // namespace

// ---- encoding ---------------------------------------------------------------------------

Json ToJson(const config::Credentials& c) {
  // "password" is always sent, while "email" is added only when set.
  Json j = {{"password", c.Password}};
  if (!c.Email.empty()) j["email"] = c.Email;
  return j;
}

Json ToJson(const config::ProjectData& p) {
  return {{"guid", p.Guid}, {"name", p.Name}, {"description", p.Description}};
}

Json ToJson(const DeviceProps& p) { return {{"mac", p.Mac}, {"ip", p.Ip}, {"hostname", p.Hostname}}; }

Json ToJson(const DeviceIdRequest& r) { return {{"signature", r.Signature}, {"props", ToJson(r.Props)}}; }

Json ToJson(const SlmSession& s) {
  return {{"guid", s.Guid},
          {"definition", s.Definition},
          {"metadata", s.Metadata},
          {"inventory", s.Inventory},
          {"attachments", s.Attachments},
          {"starts_at", s.StartsAt.Format()},
          {"ends_at", s.EndsAt.Format()},
          {"device_id", s.DeviceId}};
}

// Compact output (indent -1). Invalid UTF-8 bytes are replaced instead of making dump throw, so
// any string field can be encoded.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

utils::Error ParseJson(const std::string& text, Json& out) {
  // Nesting is counted outside strings before the parser builds anything.
  int depth = 0;
  // A backslash inside a string skips the next character, so an escaped quote does not end the
  // string, and brackets inside strings are not counted. For example, "[{\"a\":\"[[\"}]" reaches
  // depth 2.
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return utils::Error::Format("json: value nested deeper than %d levels", kMaxJsonDepth);
      }
    } else if (c == ']' || c == '}') {
      // Only the running maximum matters. Unbalanced or otherwise malformed text is left for
      // Json::parse to report.
      --depth;
    }
  }
  try {
    out = Json::parse(text);
  } catch (const Json::exception& e) {
    return utils::Error(std::string("json: ") + e.what());
  }
  return {};
}

// ---- decoding ---------------------------------------------------------------------------

utils::Error Decode(const std::string& body, ProjectInfo& out) { return decodeInto(body, out); }
utils::Error Decode(const std::string& body, config::ProjectData& out) { return decodeInto(body, out); }
utils::Error Decode(const std::string& body, ActiveProjectInfo& out) { return decodeInto(body, out); }
utils::Error Decode(const std::string& body, DeviceDescription& out) { return decodeInto(body, out); }
utils::Error Decode(const std::string& body, DevicesResponse& out) { return decodeInto(body, out); }
utils::Error Decode(const std::string& body, SlmSession& out) { return decodeInto(body, out); }

utils::Error Decode(const std::string& body, std::vector<SlmSession>& out) {
  Json j;
  if (utils::Error err = ParseJson(body, j)) return err;
  // A body of null is not an error and leaves `out` unchanged.
  if (j.is_null()) return {};
  if (!j.is_array()) return utils::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into []SlmSession");
  try {
    // A null entry here passes isRecord's null check, so it is appended as a default SlmSession
    // instead of being skipped as in DevicesResponse.
    for (const Json& entry : j) {
      SlmSession s;
      readRecord(entry, s);
      out.push_back(std::move(s));
    }
  } catch (const DecodeError& e) {
    return utils::Error(e.what());
  }
  return {};
}

utils::Error DecodeResponseKey(const std::string& body, std::string& key) {
  Json j;
  if (utils::Error err = ParseJson(body, j)) return err;
  if (j.is_null()) return {};
  if (!j.is_object()) return utils::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into ResponseKey");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Names are compared without regard to case, so "Key" and "KEY" both match. Null values are
    // skipped, and a later match overwrites an earlier one.
    if (strcasecmp(it.key().c_str(), "key") != 0 || it->is_null()) continue;
    if (!it->is_string())
      return utils::Error(std::string("json: cannot unmarshal ") + it->type_name() +
                          " into field \"key\" of type string");
    key = it->get<std::string>();
  }
  return {};
}

utils::Error DecodeResponseVersion(const std::string& body, std::string& version) {
  Json j;
  if (utils::Error err = ParseJson(body, j)) return err;
  if (j.is_null()) return {};
  if (!j.is_object())
    return utils::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into ResponseVersion");
  try {
    // Any other members are ignored; a missing or null "version" leaves `version` unchanged.
    read(j, "version", version);
  } catch (const DecodeError& e) {
    return utils::Error(e.what());
  }
  return {};
}

}  // namespace web
