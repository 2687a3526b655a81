#pragma once
// The JSON records exchanged with the web service, with their exact member names. Reading
// leaves missing (or null) members empty and ignores members not listed; a member of the wrong
// type is a decoding error.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"
#include "web/config.h"
#include "web/rfc3339.h"

namespace web {

using Json = nlohmann::ordered_json;

struct Author {
  Time LastLogin;                                   // "last_login"
  Time DateJoined;                                  // "date_joined"
  int64_t Id = 0;                                   // "id"
  std::string Email, FirstName, LastName, Display;  // "email", "first_name", "last_name", "display"
  bool IsOnboard = false;                           // "is_onboard"
  std::string Username;                             // "username"
};

struct ProjectInfo {
  config::ProjectData Project;  // "guid", "name", "description"
  web::Author Author;           // "author"
  Time CreatedAt, UpdatedAt;    // "created_at", "updated_at"
  int64_t ExperimentCount = 0;  // "experiment_count"
  double Improvement = 0;       // "improvement"
  std::string DefinitionSet;    // "definition_set"
};

struct ActiveProjectInfo {
  std::string Project, Config, WorkloadScript, Settings;  // "project", "config", "workload_script", "settings"
  std::map<std::string, std::string> Workload;            // "workload"
};

struct DeviceProps {
  std::string Mac, Ip, Hostname;  // "mac", "ip", "hostname"
};

struct DeviceIdRequest {
  std::string Signature;  // "signature"
  DeviceProps Props;      // "props"
};

struct DeviceDescription {
  std::string Guid, DeviceId, Signature;  // "guid", "device_id", "signature"
  DeviceProps Props;                      // "props"
};

struct DevicesResponse {
  int64_t Count = 0;                       // "count"
  std::string Next, Previous;              // "next", "previous"
  std::vector<DeviceDescription> Results;  // "results" (null entries skipped)
};

struct SlmSession {
  std::string Guid;        // "guid"
  std::string Definition;  // "definition"
  Json Metadata;           // "metadata": any value, null when unset
  Json Inventory;          // "inventory"
  Json Attachments;        // "attachments"
  Time StartsAt;           // "starts_at"
  Time EndsAt;             // "ends_at"
  std::string DeviceId;    // "device_id"
};

// Encoding, member order as listed above.
Json ToJson(const config::Credentials& c);  // "email" left out when empty
Json ToJson(const config::ProjectData& p);
Json ToJson(const DeviceProps& p);
Json ToJson(const DeviceIdRequest& r);
Json ToJson(const SlmSession& s);

// Compact JSON text; bytes that are not UTF-8 are replaced, so any text can be sent.
std::string Dump(const Json& value);

// Parses a JSON text; refuses texts nested deeper than kMaxJsonDepth (writing one back out
// would exhaust the stack).
constexpr int kMaxJsonDepth = 256;
utils::Error ParseJson(const std::string& text, Json& out);

// Decoding of an answer body into a record.
utils::Error Decode(const std::string& body, ProjectInfo& out);
utils::Error Decode(const std::string& body, config::ProjectData& out);
utils::Error Decode(const std::string& body, ActiveProjectInfo& out);
utils::Error Decode(const std::string& body, DeviceDescription& out);
utils::Error Decode(const std::string& body, DevicesResponse& out);
utils::Error Decode(const std::string& body, SlmSession& out);
utils::Error Decode(const std::string& body, std::vector<SlmSession>& out);

// The login answer: the text member whose name is "key" in any letter case (the last such
// member wins).
utils::Error DecodeResponseKey(const std::string& body, std::string& key);
// The version answer's "version" text.
utils::Error DecodeResponseVersion(const std::string& body, std::string& version);

}  // namespace web
