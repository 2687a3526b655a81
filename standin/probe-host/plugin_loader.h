#pragma once

// Finding and loading a plug-in module, shared by every program that hosts plug-ins.

#include <string>

#include "sdk/metrics_plugin.h"

namespace probe_host {

// The folder of the running program.
std::string own_directory();

// name as a path when it has a "/", else the plug-in of that name (".so" optional) in
// directory; "./name" when there is none.
std::string resolve_plugin(const std::string& name, const std::string& directory);

struct LoadedPlugin {
  void* handle = nullptr;
  create_object_fn create = nullptr;
  destroy_object_fn destroy = nullptr;
};

// dlopen(RTLD_NOW | RTLD_LOCAL) and the two entry points. False with error set when the module
// cannot be loaded or lacks an entry point. The module stays loaded until the process ends:
// threads or handlers a plug-in left behind may still run.
bool load_plugin(const std::string& path, LoadedPlugin* plugin, std::string* error);

}  // namespace probe_host
