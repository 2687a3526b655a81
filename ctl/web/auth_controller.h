#pragma once
// Login and logout: signing in to the web service, registering this host as a device of the
// user, and credentials.yaml, which tells the run and stop commands whether to report
// sessions.
#include <memory>
#include <string>

#include "settings/settings.h"
#include "utils/error.h"
#include "web/config.h"
#include "web/rest_client.h"
#include "web/terminal.h"
#include "web/version_controller.h"

namespace web {

// The fixed message of the device signature (17 characters, the same in every installation,
// so the same host always yields the same signature).
inline constexpr const char* kApplicationId = "knarvel-ctl-appid";

// Where the machine id is read from, in this order.
inline constexpr const char* kMachineIdPaths[] = {"/var/lib/dbus/machine-id", "/etc/machine-id"};

// HMAC-SHA256 keyed with `machineId` over kApplicationId, as 64 lower-case hexadecimal digits.
std::string SignatureFor(const std::string& machineId);
// The signature of this host. The error reads "machineid: <why>" when no machine id can be
// read (an empty file counts as none: every such host would share one signature).
Result<std::string> DeviceSignature();

class AuthController {
 public:
  // The controller of the run and stop commands (no version check). `cfg` must outlive it.
  explicit AuthController(config::RestConfig& cfg);

  // Asks for what the command line left out and sends the login request; gives the token.
  Result<std::string> PerformLogin();
  // The login command: PerformLogin, device lookup or registration, credentials.yaml, the
  // version check.
  utils::Error Login();
  // Writes the credentials record to CredentialsPath() (mode 0600 in a 0700 directory).
  utils::Error SaveCredentials(const settings::Config& credentials);
  // Loads credentials.yaml: the server, the token and the global settings (device identity).
  utils::Error LoadAuthData();
  // The logout command: the logout request, then credentials.yaml is removed. A credentials
  // file that is there but cannot be read, or holds no token that a request could carry (none,
  // or one with control characters), is removed without the request (with a warning).
  utils::Error Logout();

  config::RestConfig& Cfg;
  web::RestClient RestClient;
  // Set by NewAuthController for the login command; empty in run and stop.
  std::unique_ptr<web::RestClient> versionClient;
  std::unique_ptr<web::VersionController> VersionController;
  // Where questions are asked (standard input and output unless a test replaces it).
  std::unique_ptr<web::Terminal> terminal = StandardTerminal();
};

// The login and logout commands' controller: loads settings.yaml into `cfg` (SettingsPath,
// else the default path; a failure is ignored) and installs the version check.
std::unique_ptr<AuthController> NewAuthController(config::RestConfig& cfg);
// The run and stop commands' controller: loads settings.yaml the same way, no version check.
std::unique_ptr<AuthController> NewSessionAuthController(config::RestConfig& cfg);

}  // namespace web
