#pragma once
// Internal to the settings library: the settings records to and from YAML, driven by one
// field table per record (key, omitted-when-empty, value), which also yields the key lists of
// the workload key check.
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "yaml/yaml_tree.h"

namespace settings::recordio {

// Fills `out` from the document root (null: empty record; not a mapping: an error). Shape
// errors go to `dec`; keys no field names are ignored.
void DecodeConfig(const yamltree::Node& root, Config& out, yamltree::Decoder& dec);
// The same reading restricted to the "workload" key (the rest of the file is not looked at).
void DecodeWorkload(const yamltree::Node& root, std::optional<Definition>& out, yamltree::Decoder& dec);

// The YAML text of a record, keys in field order, empty keys left out where the format says.
utils::Error EncodeConfig(const Config& config, std::string& out);

// True when `run` is exactly the block that the legacy conversion makes from the workload's
// own start command, timeout and stop command.
bool IsLegacyRunBlock(const Definition& def);

}  // namespace settings::recordio
