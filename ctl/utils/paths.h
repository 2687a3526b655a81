#pragma once
// Where the controller finds its files, and the checks made before a file is loaded.
// Nothing here creates, changes or caches anything.
#include <initializer_list>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// The product selector: "runtime" names the engine knarvel-runtime and the default
// directory /opt/ostrivan-knarvel/runtime; every other value behaves like "atelor".
// Starts as "atelor"; the controller's entry sets it to "runtime".
const std::string& Product();
void SetProduct(std::string product);

// Lexical path cleaning: repeated separators collapse, "." elements go, ".." removes the
// element before it, no trailing "/" (except the root itself). Never touches the file system.
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Directory part of a path (everything before the last element), cleaned.
std::string DirName(std::string_view path);

// The user's home directory (looked up by real user id) joined with ".ostrivan";
// "/root/.ostrivan" when the user has no entry.
std::string WorkDirectory();
// Same rule with the home directory lookup injectable (for tests).
std::string WorkDirectoryForHome(const char* home_or_null);

// /opt/ostrivan-knarvel/runtime, or /opt/ostrivan-knarvel/atelor for other products.
std::string DefaultKnarvelDirectory();

struct PathResult {
  std::string path;
  Error err;
};
// The running program's directory when the engine's executable lies beside it, else
// DefaultKnarvelDirectory(). Fails only when the running program's path is unknown.
PathResult ProductExecutableDirectory();
// Same rule for a given executable path (the seam the tests use).
std::string ProductDirectoryFor(std::string_view executable_path);
// ProductExecutableDirectory()/settings.yaml, or the default directory's when that fails.
std::string DefaultSettingsPath();

bool FileExists(const std::string& path);
bool IsReadable(const std::string& path);
// "not specified", "doesn't exist" or "not readable"; success otherwise.
Error CheckPermissions(const std::string& path);

struct IpAndMac {
  std::string ip;
  std::string mac;
  Error err;
};
// An IPv4 address of the host (not loopback) and the MAC address of its interface.
IpAndMac GetIpAndMacAddress();

}  // namespace utils
