#pragma once
// Internal to the settings library: the workload key check over a tree already parsed, so
// that a file read once can be checked without reading it again.
#include <string>
#include <vector>

#include "settings/workload.h"
#include "utils/error.h"
#include "yaml/yaml_tree.h"

namespace settings {

// Steps after parsing of the key check: no "workload" key passes; a workload that is not a
// mapping is "<path> workload: invalid syntax"; otherwise validateContent with the workload keys.
utils::Error validateTree(const std::string& path, const yamltree::Node& root);

// Visits the entries of `content` in document order and returns the first problem:
// a key that is not text, a null abort_condition, a key not in `keys`, or a nested mapping
// that holds none of "command", "mode", "condition" (nested mappings are checked in turn).
utils::Error validateContent(const std::string& path, const yamltree::Node& content,
                             const std::vector<std::string>& keys);

// Definition::Validate with the file's tree at hand.
ValidationResponse validateWithTree(const Definition& def, const std::string& path, const yamltree::Node& root);

}  // namespace settings
