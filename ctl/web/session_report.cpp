/*
 * Reports a session run to the web service through SessionReporter, which holds an auth
 * controller, a RestClient over the same config and an inventory callback. Each public call goes
 * through IfLoggedIn, which loads the auth data and does nothing unless credentials are stored and
 * a server is set. PostSessionData fetches the session by id, then posts a new one when it is not
 * found or replaces the found one. UpdateSessionEnd only stamps the end time and sends it with a
 * PATCH. populateSession fills a session from the knobs files, the host inventory and the metadata
 * report.
 */
#include "web/session_report.h"

#include "inventory/inventory.h"
#include "log/log.h"
#include "utils/file.h"
#include "utils/paths.h"

namespace web {

namespace {

// Knobs files larger than this count as unreadable.
constexpr size_t kMaxKnobsFile = 16u << 20;

// The whole file; false when it cannot be read (missing, a directory, too large).
bool readWhole(const std::string& path, std::string& text) { return !utils::ReadSmallFile(path, text, kMaxKnobsFile); }

Json hostInventory() {
  inventory::TopInfo info;
  info.Init();
  return Json{{"nodes", {{"admin", info.ToJson()}}}};
}

}  // namespace

SessionReporter::SessionReporter(config::RestConfig& cfg)
    : Auth(NewSessionAuthController(cfg)), RestClient(cfg), inventory(hostInventory) {}

utils::Error SessionReporter::IfLoggedIn(const std::string& sessionId, const std::function<utils::Error()>& step) {
  config::RestConfig& cfg = Auth->Cfg;
  // A missing credentials file or an empty server gives success without any request, so reporting
  // is skipped rather than failed.
  if (!utils::FileExists(cfg.CredentialsPath())) return {};
  if (utils::Error err = Auth->LoadAuthData()) return err;
  if (cfg.Server.empty()) return {};
  logx::Info("Reporting session %s to web service %s", utils::Quote(sessionId).c_str(),
             utils::Quote(cfg.Server).c_str());
  return step();
}

std::string SessionReporter::prepareDefinition(const std::vector<std::string>& knobs) {
  std::string text;
  for (const std::string& path : knobs) {
    // The definition is the first knobs file that can be read; later files are not consulted.
    if (readWhole(path, text)) return text;
  }
  return "";
}

Json SessionReporter::prepareAttachments(const std::vector<std::string>& knobs) {
  Json attachments = Json::object();
  std::string text;
  for (const std::string& path : knobs) {
    // Attachments are keyed by file path; unreadable files are left out without an error.
    if (readWhole(path, text)) attachments[path] = text;
  }
  return attachments;
}

Json SessionReporter::prepareMetadata(const std::string& report) {
  Json metadata;
  utils::Error err = ParseJson(report, metadata);
  // A report that parses but is not a JSON object, such as an array, is logged and becomes null
  // metadata, like one that fails to parse.
  if (!err && !metadata.is_object()) {
    err = utils::Error(std::string("json: the metadata report is ") + metadata.type_name() + ", not an object");
  }
  if (err) {
    logx::Error("%s", err.text().c_str());
    return nullptr;
  }
  return metadata;
}

void SessionReporter::populateSession(SlmSession& session, const std::string& sessionId,
                                      const std::vector<std::string>& knobs, const std::string& metadataReport) const {
  session.Guid = sessionId;
  session.StartsAt = Time::Now();
  // The zero Time stands for "never set", so an end stamped earlier is cleared when the session is
  // reported again.
  session.EndsAt = Time();
  session.Definition = prepareDefinition(knobs);
  // An empty inventory callback gives an empty Json.
  session.Inventory = inventory ? inventory() : Json();
  session.Metadata = prepareMetadata(metadataReport);
  session.Attachments = prepareAttachments(knobs);
  const std::optional<settings::Device>& device = Auth->Cfg.Settings.GlobalSettings.Device;
  // Without a registered device, DeviceId is empty.
  session.DeviceId = device ? device->Guid : "";
}

utils::Error SessionReporter::PostSessionData(const std::string& sessionId, const std::vector<std::string>& knobs,
                                              const std::string& metadataReport) {
  return IfLoggedIn(sessionId, [&]() -> utils::Error {
    Result<SlmSession> existing = RestClient.GetSlmSessionById(sessionId);
    // Only not-found leads to a POST; any other lookup error is returned without posting.
    if (IsNotFound(existing.err)) {
      SlmSession session;
      populateSession(session, sessionId, knobs, metadataReport);
      return RestClient.PostSlmSession(session);
    }
    if (existing.err) return existing.err;
    // The fetched session is overwritten in place, so fields populateSession does not set keep
    // their server values in the PUT.
    populateSession(existing.value, sessionId, knobs, metadataReport);
    return RestClient.PutSlmSession(existing.value);
  });
}

utils::Error SessionReporter::UpdateSessionEnd(const std::string& sessionId) {
  return IfLoggedIn(sessionId, [&]() -> utils::Error {
    Result<SlmSession> session = RestClient.GetSlmSessionById(sessionId);
    if (session.err) {
      // Logged as "not found" for any lookup error; the error itself is returned unchanged.
      logx::Error("Session %s was not found", utils::EscapeControls(sessionId).c_str());
      return session.err;
    }
    session.value.EndsAt = Time::Now();
    return RestClient.PatchSlmSession(session.value);
  });
}

}  // namespace web
