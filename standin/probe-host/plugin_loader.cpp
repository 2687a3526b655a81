/*
 * Locates a plug-in module beside the running program and loads it with dlopen, resolving
 * create_object and destroy_object into a LoadedPlugin.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace probe_host {

std::string own_directory() {
  char buffer[PATH_MAX];
  // readlink does not terminate the text, so only n bytes are used; a failure falls back to the
  // current directory.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string resolve_plugin(const std::string& name, const std::string& directory) {
  if (name.find('/') != std::string::npos) return name;
  // The exact name is tried before the name with ".so".
  for (const std::string& candidate : {directory + "/" + name, directory + "/" + name + ".so"})
    if (::access(candidate.c_str(), F_OK) == 0) return candidate;
  return "./" + name;
}

bool load_plugin(const std::string& path, LoadedPlugin* plugin, std::string* error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = std::string("dlopen: ") + ::dlerror();
    return false;
  }
  // The handle is stored before the entry points are checked, so it stays set and the module stays
  // loaded even when false is returned.
  plugin->handle = handle;
  plugin->create = reinterpret_cast<create_object_fn>(::dlsym(handle, "create_object"));
  plugin->destroy = reinterpret_cast<destroy_object_fn>(::dlsym(handle, "destroy_object"));
  if (plugin->create == nullptr || plugin->destroy == nullptr) {
    *error = "plug-in lacks create_object or destroy_object";
    return false;
  }
  return true;
}

}  // namespace probe_host
