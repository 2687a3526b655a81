#pragma once
// The check for a newer engine version after login. It never fails a command.
#include <string>

#include "web/config.h"
#include "web/rest_client.h"

namespace web {

// Where the update message sends the user.
inline constexpr const char* kDownloadPage = "https://www.ostrivan.com/knarvel/download";

class VersionController {
 public:
  // Both must outlive the controller.
  VersionController(config::RestConfig& cfg, RestClient& client) : Cfg(cfg), Client(client) {}

  // The canonical form of "v" + the version the web service serves for `product`; "" (after
  // an error-level log) when it cannot be had.
  std::string Available(const std::string& product);
  // True when the controller's own version ranks below `available`.
  bool Check(const std::string& available);
  // Available("runtime"), then the update message when Check says so.
  void PerformCheck();

  config::RestConfig& Cfg;
  RestClient& Client;
};

}  // namespace web
