#pragma once
// The web-service REST client: JSON over HTTPS under RestConfig::ApiUrl(), one operation per
// endpoint. The server's certificate and host name are verified against the system's trust
// store (SSL_CERT_FILE and SSL_CERT_DIR honoured).
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "utils/error.h"
#include "web/config.h"
#include "web/records.h"

namespace web {

// "reading response failed: page not found": the answer to a 404.
extern const char* const kNotFoundText;
utils::Error ErrNotFound();
bool IsNotFound(const utils::Error& err);

// True when `text` holds a control character (below 0x20, or 0x7F): such a text (a token) must
// not go into a request header.
bool HasControlCharacters(const std::string& text);

template <class T>
struct Result {
  T value{};
  utils::Error err;
};

// Answers larger than this are not read to the end (the body counts as unreadable).
inline constexpr size_t kMaxAnswerBody = 32u << 20;

// The same for the bytes of an answer besides its body: the status line and header lines
// (which the HTTP library keeps, every one of them), the framing of a chunked body, and the TLS
// handshake and record framing. Real answers stay far below it.
inline constexpr size_t kMaxAnswerOverhead = 512u << 10;

// A trust file that SSL_CERT_FILE names is refused when it is larger than this (a bundle of
// every public authority takes some hundred kilobytes).
inline constexpr size_t kMaxTrustFile = 16u << 20;

// What one request may take in all, from connecting to the last byte of the answer.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

class RestClient {
 public:
  // `cfg` is read at every request and must outlive the client.
  explicit RestClient(config::RestConfig& cfg, std::chrono::milliseconds timeout = kRequestTimeout);

  // One request: the body (when given) as JSON, "Content-Type: application/json" always,
  // "Authorization: Bearer <token>" once a token is known and the URL is on the configured
  // web service. 200 and 201 give the body; 404 gives ErrNotFound(); any other status
  // "reading response failed: <status line>", as does a 200 or 201 whose body cannot be read
  // whole (over kMaxAnswerBody, or its framing over kMaxAnswerOverhead; the reason is logged).
  // A transport failure (connection, TLS, a head over kMaxAnswerOverhead) is returned as
  // "<Method> \"<url>\": <why>"; so is a request that the time-out ends, also while the body
  // of a 200 or 201 is read ("... no complete answer within 30 s"): the time-out bounds the
  // whole request (the body of another status that it cuts short is logged as unread). A
  // trust file that SSL_CERT_FILE names is checked before the TLS library opens it: no regular
  // file (a FIFO would hold the open for good) or one over kMaxTrustFile fails the request
  // before it connects. The process must ignore SIGPIPE (see RequestDeadline).
  Result<std::string> performRequest(const std::string& method, const std::string& url, const Json* body);

  Result<std::string> LoginRequest();
  utils::Error LogoutRequest();
  Result<std::string> VersionRequest(const std::string& product);
  // The first page of the user's devices, by signature (a later entry replaces an earlier
  // one); "next" is not followed.
  Result<std::map<std::string, settings::Device>> GetDevices();
  Result<settings::Device> PostDeviceId(const std::string& signature, const DeviceProps& props);
  Result<std::vector<SlmSession>> GetSlmSessionList();
  Result<SlmSession> GetSlmSessionById(const std::string& id);
  utils::Error PostSlmSession(const SlmSession& session);
  utils::Error PutSlmSession(const SlmSession& session);
  utils::Error PatchSlmSession(const SlmSession& session);
  utils::Error DeleteSlmSession(const SlmSession& session);
  Result<ProjectInfo> CreateProjectRequest();
  Result<ActiveProjectInfo> GetActiveProject(const std::string& projectId);
  Result<config::ProjectData> GetProjectData(const std::string& url);
  // Fetches `url`, turns "\r\n" into "\n" and writes the text to dir/name with `perm`, then
  // prints " - <path>" on standard output. An empty URL does nothing.
  utils::Error DownloadFile(const std::string& url, const std::string& dir, const std::string& name, unsigned perm);

  config::RestConfig& Config() { return cfg_; }

 private:
  std::string api(const std::string& path) const;

  config::RestConfig& cfg_;
  std::chrono::milliseconds timeout_;
};

}  // namespace web
