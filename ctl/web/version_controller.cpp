/*
 * Asks the web service for a product's version, prefixes "v", and brings it to canonical form. It
 * then compares that with the built-in version and logs an info message when the served one ranks
 * higher. A failed request only logs an error and yields "", so no call here fails a command.
 */
#include "web/version_controller.h"

#include "log/log.h"
#include "utils/version.h"
#include "web/semver.h"

namespace web {

std::string VersionController::Available(const std::string& product) {
  Result<std::string> served = Client.VersionRequest(product);
  if (served.err) {
    logx::Error("Error getting product version from Web Service: %s", served.err.text().c_str());
    return "";
  }
  // The served version carries no "v", so one is added before semver::Canonical.
  return semver::Canonical("v" + served.value);
}

bool VersionController::Check(const std::string& available) {
  const std::string current = semver::Canonical(version::currentVersion);
  logx::Debug("Available version: %s  Current version: %s", utils::Excerpt(available).c_str(), current.c_str());
  return semver::Compare(current, available) < 0;
}

void VersionController::PerformCheck() {
  const std::string available = Available("runtime");
  if (Check(available)) {
    logx::Info("New Knarvel Runtime version is available: %s\nPlease visit %s to get the new version.",
               utils::Excerpt(available).c_str(), kDownloadPage);
  }
}

}  // namespace web
