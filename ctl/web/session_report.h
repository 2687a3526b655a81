#pragma once
// Session reports: when the user is logged in, the run command reports each session once the
// engine is ready, and the stop command writes the session's end time back.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/auth_controller.h"
#include "web/config.h"
#include "web/records.h"
#include "web/rest_client.h"

namespace web {

class SessionReporter {
 public:
  // Makes the login controller on `cfg` (which loads settings.yaml into it again) and the
  // client of the reports. `cfg` must outlive the reporter.
  explicit SessionReporter(config::RestConfig& cfg);

  // Runs `step` only when credentials.yaml exists and names a server (after an info line
  // naming the session and the server); otherwise succeeds silently. A credentials file that
  // cannot be loaded is an error.
  utils::Error IfLoggedIn(const std::string& sessionId, const std::function<utils::Error()>& step);

  // The run command's report: the session is looked up by id, then created (not found) or
  // replaced (found). `metadataReport` is the engine's metadata text.
  utils::Error PostSessionData(const std::string& sessionId, const std::vector<std::string>& knobs,
                               const std::string& metadataReport);
  // The stop command's update: the record is read, its end time set to now, and the whole
  // record sent back.
  utils::Error UpdateSessionEnd(const std::string& sessionId);

  // Fills every member of a session report.
  void populateSession(SlmSession& session, const std::string& sessionId, const std::vector<std::string>& knobs,
                       const std::string& metadataReport) const;

  // The text of the first readable knobs file; "" when none is readable.
  static std::string prepareDefinition(const std::vector<std::string>& knobs);
  // {path as given: text} for each readable knobs file.
  static Json prepareAttachments(const std::vector<std::string>& knobs);
  // The report decoded as a JSON object; null (after an error-level log) when it is not one.
  static Json prepareMetadata(const std::string& report);

  std::unique_ptr<AuthController> Auth;
  web::RestClient RestClient;
  // The host inventory placed in each report (this host's facts; tests may replace it).
  std::function<Json()> inventory;
};

}  // namespace web
