/*
 * Builds the web-service addresses from a RestConfig (scheme added, trailing slashes trimmed) and
 * places credentials.yaml in the settings' work directory.
 */
#include "web/config.h"

#include "utils/paths.h"

namespace config {

std::string RestConfig::ServerAddr() const {
  std::string addr = Server.empty() ? std::string(kDefaultServerAddr) : Server;
  size_t scheme = addr.find("://");
  if (scheme == std::string::npos) {
    addr = "https://" + addr;
    scheme = 5;
  }
  // Endpoint paths are appended with their own "/".
  while (addr.size() > scheme + 3 && addr.back() == '/') addr.pop_back();
  return addr;
}

std::string RestConfig::ApiUrl() const { return ServerAddr() + "/api"; }

std::string RestConfig::CredentialsPath() const {
  return utils::JoinPath({Settings.GlobalSettings.WorkDirectory(), "credentials.yaml"});
}

}  // namespace config
