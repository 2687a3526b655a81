/*
 * Logs the controller in to a web service and out again, and keeps the credentials file between
 * the two. Login fills in a missing server, email and password from the terminal, logs in, then
 * finds or registers this machine as a device under an HMAC-SHA256 signature of its machine id. It
 * saves URL, token and device privately and reads them back into Cfg through LoadAuthData. Logout
 * loads that file, sends a logout request only when a usable token exists, and removes the file;
 * an unreadable file or an unusable token is removed without a request.
 */
#include "web/auth_controller.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "log/log.h"
#include "utils/file.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "web/url.h"

namespace web {

namespace {

std::string hostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps a final NUL even when a long name is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Fails also when the file is already gone, since unlink reports that as an error.
utils::Error removeCredentials(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return utils::Error::Format("failed to remove credentials file: remove %s: %s", path.c_str(),
                                utils::ErrnoText(errno).c_str());
  }
  return {};
}

// A settings file that fails to load is ignored, and cfg keeps the values it had.
void loadSettingsInto(config::RestConfig& cfg) {
  if (cfg.SettingsPath.empty()) cfg.SettingsPath = utils::DefaultSettingsPath();
  settings::LoadResult loaded = settings::Load(cfg.SettingsPath);
  if (!loaded.err) cfg.ApplySettings(*loaded.config);
}

}  // namespace

// The machine id is the HMAC key and kApplicationId the message; the 32-byte SHA-256 digest
// becomes 64 lowercase hex characters, high nibble first.
std::string SignatureFor(const std::string& machineId) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()),
       reinterpret_cast<const unsigned char*>(kApplicationId), std::char_traits<char>::length(kApplicationId), mac,
       &length);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

// Paths are tried in order and the first with non-blank content after trimming wins; only the
// reason for the last failure reaches the error.
Result<std::string> DeviceSignature() {
  Result<std::string> out;
  std::string why;
  for (const char* path : kMachineIdPaths) {
    std::string text;
    // A file larger than 4096 bytes is refused instead of being read.
    if (utils::Error err = utils::ReadSmallFile(path, text, 4096)) {
      why = err.text();
      continue;
    }
    const std::string id = utils::TrimSpace(text);
    if (id.empty()) {
      why = std::string(path) + " is empty";
      continue;
    }
    out.value = SignatureFor(id);
    return out;
  }
  out.err = utils::Error("machineid: " + why);
  return out;
}

AuthController::AuthController(config::RestConfig& cfg) : Cfg(cfg), RestClient(cfg) {}

std::unique_ptr<AuthController> NewSessionAuthController(config::RestConfig& cfg) {
  loadSettingsInto(cfg);
  return std::make_unique<AuthController>(cfg);
}

// Login runs the version check only when VersionController is set, as it is here and not by
// NewSessionAuthController.
std::unique_ptr<AuthController> NewAuthController(config::RestConfig& cfg) {
  std::unique_ptr<AuthController> auth = NewSessionAuthController(cfg);
  auth->versionClient = std::make_unique<web::RestClient>(cfg);
  auth->VersionController = std::make_unique<web::VersionController>(cfg, *auth->versionClient);
  return auth;
}

Result<std::string> AuthController::PerformLogin() {
  Result<std::string> out;
  config::Credentials& creds = Cfg.Credentials;
  std::string line;
  // The server is asked for only when server, email and password are all unset; an empty answer
  // leaves Server empty and skips both checks below.
  if (Cfg.Server.empty() && creds.Email.empty() && creds.Password.empty()) {
    terminal->Print("Server FQDN [" + Cfg.ServerAddr() + "]: ");
    if ((out.err = terminal->ReadLine(line))) return out;
    Cfg.Server = utils::TrimSpace(line);
  }
  if (!Cfg.Server.empty()) {
    if (!IsValidServer(Cfg.Server)) {
      out.err = utils::Error::Format("[%s] is not a valid FQDN", utils::EscapeControls(Cfg.Server).c_str());
      return out;
    }
    // The whole address from ServerAddr() is parsed, not just the host name.
    if ((out.err = ParseUrl(Cfg.ServerAddr()).err)) return out;
  }
  if (creds.Email.empty()) {
    terminal->Print("Email Address: ");
    if ((out.err = terminal->ReadLine(line))) return out;
    creds.Email = utils::TrimSpace(line);
  }
  if (!IsValidEmail(creds.Email)) {
    // Shown escaped: a NUL byte would cut the text short, a control character act on the terminal.
    out.err = utils::Error::Format("[%s] is not a valid email", utils::EscapeControls(creds.Email).c_str());
    return out;
  }
  if (creds.Password.empty()) {
    if ((out.err = terminal->ReadPassword("Password: ", line))) return out;
    // Trimmed like the other answers, so spaces at either end of the password are dropped.
    creds.Password = utils::TrimSpace(line);
  }
  // Errors from the request pass through unchanged; on success the value is the token.
  return RestClient.LoginRequest();
}

utils::Error AuthController::Login() {
  Result<std::string> token = PerformLogin();
  if (token.err) return token.err;
  Cfg.AuthToken = token.value;
  logx::Info("Logged in to: %s successfully!\n", Cfg.ServerAddr().c_str());

  Result<std::map<std::string, settings::Device>> devices = RestClient.GetDevices();
  if (devices.err) return devices.err;
  Result<std::string> signature = DeviceSignature();
  // A missing signature goes to logx::Fatal rather than being returned.
  if (signature.err) logx::Fatal("%s", signature.err.text().c_str());

  settings::Device device;
  // Devices are keyed by signature: a known device is reused, otherwise this machine is posted
  // with its MAC, IP and host name.
  auto found = devices.value.find(signature.value);
  if (found != devices.value.end()) {
    device = found->second;
  } else {
    utils::IpAndMac address = utils::GetIpAndMacAddress();
    Result<settings::Device> posted =
        RestClient.PostDeviceId(signature.value, DeviceProps{address.mac, address.ip, hostName()});
    if (posted.err) return posted.err;
    device = posted.value;
  }
  // Device fields come from the server, so each is shown escaped and cut at kMaxShownBytes by
  // Excerpt.
  logx::Info("Device registered: GUID=%s, Signature=%s, id=%s", utils::Excerpt(device.Guid).c_str(),
             utils::Excerpt(device.Signature).c_str(), utils::Excerpt(device.DeviceId).c_str());

  settings::Config credentials;
  credentials.GlobalSettings.Url = Cfg.ServerAddr();
  credentials.GlobalSettings.Token = token.value;
  credentials.GlobalSettings.Device = device;
  // Saving first and then reading back through LoadAuthData leaves Cfg holding exactly what the
  // file holds.
  if (utils::Error err = SaveCredentials(credentials)) {
    logx::Error("Error saving auth data: %s", err.text().c_str());
    return err;
  }
  if (utils::Error err = LoadAuthData()) {
    logx::Error("Error loading auth data: %s", err.text().c_str());
    return err;
  }
  if (VersionController) VersionController->PerformCheck();
  return {};
}

utils::Error AuthController::SaveCredentials(const settings::Config& credentials) {
  const std::string path = Cfg.CredentialsPath();
  if (utils::Error err = credentials.SavePrivate(path)) return err;
  logx::Info("Credential saved to: %s", path.c_str());
  return {};
}

// On failure Cfg is untouched; on success server, token and global settings all come from the
// file.
utils::Error AuthController::LoadAuthData() {
  settings::LoadResult loaded = settings::Load(Cfg.CredentialsPath());
  if (loaded.err) {
    logx::Error(
        "Error authenticating to Vantaret.\nPlease make sure you have logged in using `knarvel-ctl login` and try "
        "again.\nIf the error persists, please contact Ostrivan support.");
    return loaded.err;
  }
  Cfg.Server = loaded.config->GlobalSettings.Url;
  Cfg.AuthToken = loaded.config->GlobalSettings.Token;
  Cfg.Settings.GlobalSettings = loaded.config->GlobalSettings;
  return {};
}

utils::Error AuthController::Logout() {
  const std::string path = Cfg.CredentialsPath();
  // A credentials file that is there but cannot be read would fail every later run, stop and
  // logout: it is removed, without a logout request (there is no token to send), and without
  // the loader's advice to log in and try again. A missing file, or a directory in its place,
  // stays the loader's error.
  struct stat st;
  // lstat, so a symbolic link counts as present even when its target is missing or is a directory.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (settings::LoadResult unread = settings::Load(path); unread.err) {
      logx::Warning("The credentials file %s cannot be read (%s); it is removed without logging out of the web service",
                    path.c_str(), unread.err.text().c_str());
      return removeCredentials(path);
    }
  }
  if (utils::Error err = LoadAuthData()) return err;
  // Without a token that a request could carry there is nothing to revoke, and a logout
  // request would fail on every try, keeping the file for good: it is removed the same way.
  const char* unusable = Cfg.AuthToken.empty()                 ? "names no web service token"
                         : HasControlCharacters(Cfg.AuthToken) ? "holds a web service token with control characters"
                                                               : nullptr;
  if (unusable != nullptr) {
    logx::Warning("The credentials file %s %s; it is removed without logging out of the web service", path.c_str(),
                  unusable);
    return removeCredentials(path);
  }
  // A failed logout request keeps the file, so a later logout can try again.
  if (utils::Error err = RestClient.LogoutRequest()) return err;
  logx::Info("Logged out successfully");
  return removeCredentials(path);
}

}  // namespace web
