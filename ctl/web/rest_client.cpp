/*
 * Turns each web-service operation into one HTTPS request through performRequest. performRequest
 * builds the request and adds the bearer token only when the URL has the configured service's
 * origin. It checks the SSL_CERT_FILE trust file before connecting and runs the exchange under a
 * RequestDeadline that bounds the total time and the bytes besides the body. The outcome becomes a
 * Result: 200 or 201 give the body, 404 gives the shared not-found error, anything else a
 * descriptive error. Endpoint methods build URLs with api() and PathSegment, encode bodies with
 * ToJson and decode answers with Decode or the DecodeResponse helpers.
 */
#include "web/rest_client.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <httplib.h>

#include "log/log.h"
#include "utils/file.h"
#include "utils/paths.h"
#include "web/request_deadline.h"
#include "web/url.h"

namespace web {

const char* const kNotFoundText = "reading response failed: page not found";

utils::Error ErrNotFound() { return utils::Error(kNotFoundText); }

// An error without text is never "not found". The match is by exact text, so any error built from
// the same words counts as not found, not only those from ErrNotFound().
bool IsNotFound(const utils::Error& err) { return err && err.text() == kNotFoundText; }

bool HasControlCharacters(const std::string& text) {
  for (unsigned char c : text) {
    // Bytes are read as unsigned, so UTF-8 bytes (0x80 and above) are not taken for control
    // characters. A CR or LF in a header value would let it add header lines.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

namespace {

// "Post", "Get", ...: how the failed request is named in a transport error.
std::string methodName(const std::string& method) {
  // For example "POST" becomes "Post" and "patch" becomes "Patch"; an empty method gives an empty
  // name.
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                    : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return out;
}

// What is wrong with the trust file that SSL_CERT_FILE names. The TLS library passes over an
// unusable file in silence, and a server signed by the authority meant to be in it then looks
// untrusted for no clear reason; and it opens whatever the name gives, with nothing to bound
// the open: that of a FIFO waits for a writer for good.
struct TrustFile {
  std::string why;      // "" when the variable is not set or the file holds a certificate
  bool unsafe = false;  // the TLS library must not open it: no regular file, or too large
};

// `readIt`: also read the file (opened without blocking) and look for a PEM certificate in it.
TrustFile checkTrustFile(bool readIt) {
  TrustFile out;
  const char* path = std::getenv("SSL_CERT_FILE");
  // An unset or empty variable leaves why empty and unsafe false, so the request goes ahead
  // unchecked.
  if (path == nullptr || *path == '\0') return out;
  const std::string named = "SSL_CERT_FILE names " + utils::Quote(path) + ", which ";
  struct stat st;
  // A failed stat is only explained, not refused: unsafe stays false here.
  if (::stat(path, &st) != 0) {
    out.why = named + "cannot be read: " + utils::ErrnoText(errno);
    return out;
  }
  // unsafe is set before the type and size checks and cleared only once both pass, so each early
  // return between here and the clear refuses the file.
  out.unsafe = true;
  if (!S_ISREG(st.st_mode)) {
    out.why = named + "is no regular file";
    return out;
  }
  // st_size is a signed off_t, so it is widened to compare with the unsigned limit.
  if (static_cast<unsigned long long>(st.st_size) > kMaxTrustFile) {
    out.why = named + "is larger than " + std::to_string(kMaxTrustFile) + " bytes";
    return out;
  }
  out.unsafe = false;
  // performRequest asks for the stat checks alone; the file is read only to explain a failed
  // certificate verification.
  if (!readIt) return out;
  std::string text;
  if (utils::Error err = utils::ReadSmallFile(path, text, kMaxTrustFile, utils::FileKinds::RegularOnly)) {
    out.why = named + "cannot be read: " + err.text();
    return out;
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // Finding one PEM certificate is enough. ERR_clear_error empties the OpenSSL error queue that a
  // failed parse fills, so nothing stale stays on this thread's queue.
  X509* cert = bio == nullptr ? nullptr : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool any = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  ERR_clear_error();
  if (!any) out.why = named + "holds no PEM certificate";
  return out;
}

// For example: "x509: the certificate of api.example is not trusted: <why>".
std::string untrusted(const ParsedUrl& u, const std::string& why) {
  return "x509: the certificate of " + u.host + " is not trusted: " + why;
}

// "30 s", "500 ms".
std::string durationText(std::chrono::milliseconds d) {
  // 30000 ms gives "30 s"; 1500 ms gives "1500 ms".
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

std::string transportText(httplib::Error e, const httplib::SSLClient& client, const ParsedUrl& u) {
  switch (e) {
    case httplib::Error::Connection: return "cannot connect to " + u.host + ":" + std::to_string(u.port);
    case httplib::Error::ConnectionTimeout:
      return "connecting to " + u.host + ":" + std::to_string(u.port) + " timed out";
    case httplib::Error::Read: return "reading the answer failed (connection closed or timed out)";
    case httplib::Error::Write: return "sending the request failed (connection closed or timed out)";
    case httplib::Error::SSLConnection: return "TLS handshake with " + u.host + " failed";
    case httplib::Error::SSLLoadingCerts: return "cannot load the trusted certificate authorities";
    case httplib::Error::SSLServerVerification: {
      // A verify result other than X509_V_OK means the chain was not trusted. Its cause is then
      // taken from the trust-file check when that check finds a fault, else from OpenSSL's text
      // for the code. A chain that verified means the host name check failed.
      const long verify = client.get_openssl_verify_result();
      if (verify != X509_V_OK) {
        const std::string why = checkTrustFile(true).why;
        return untrusted(u, why.empty() ? X509_verify_cert_error_string(verify) : why);
      }
      return "x509: the certificate is not valid for " + u.host;
    }
    default: return httplib::to_string(e);
  }
}

std::string statusLine(int status, const std::string& reason) {
  // 503 with "Service Unavailable" gives "503 Service Unavailable"; a status with no reason gives
  // just its number.
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

settings::Device identityOf(const DeviceDescription& d) { return settings::Device{d.Guid, d.DeviceId, d.Signature}; }

}  // namespace

RestClient::RestClient(config::RestConfig& cfg, std::chrono::milliseconds timeout) : cfg_(cfg), timeout_(timeout) {}

// cfg_ is read at every call, so a changed ApiUrl() applies from the next request on. `path` is
// appended as is and carries its own leading slash.
std::string RestClient::api(const std::string& path) const { return cfg_.ApiUrl() + path; }

Result<std::string> RestClient::performRequest(const std::string& method, const std::string& url, const Json* body) {
  Result<std::string> out;
  // Logs and sets err. The trust-file refusal and the later status and transport errors set err
  // without this log.
  auto fail = [&](utils::Error err) {
    logx::Error("Request failed with error:%s", err.text().c_str());
    out.err = std::move(err);
    return out;
  };
  ParsedUrl u = ParseUrl(url);
  if (u.err) return fail(u.err);

  httplib::Request req;
  req.method = method;
  req.path = u.target;
  req.headers.emplace("Content-Type", "application/json");
  // The token belongs to the configured web service and goes nowhere else.
  ParsedUrl service = ParseUrl(cfg_.ApiUrl());
  // A configured URL that fails to parse matches no origin, so the token is then sent nowhere.
  if (!cfg_.AuthToken.empty() && !service.err && service.Origin() == u.Origin()) {
    if (HasControlCharacters(cfg_.AuthToken))
      return fail(utils::Error("the web service token holds control characters"));
    req.headers.emplace("Authorization", "Bearer " + cfg_.AuthToken);
  }
  if (body != nullptr) req.body = Dump(*body);

  // The TLS library opens the trust file while it connects, beyond the reach of the deadline.
  if (const TrustFile trust = checkTrustFile(false); trust.unsafe) {
    out.err = utils::Error(methodName(method) + " " + utils::Quote(url) + ": " + untrusted(u, trust.why));
    return out;
  }

  // The library's time-outs bound each step; the deadline bounds the whole request, and the
  // bytes of the answer besides its body.
  RequestDeadline deadline(timeout_, kMaxAnswerOverhead);
  int status = 0;
  std::string reason;
  std::string answer;
  bool tooLarge = false;
  // Runs once the status line and headers are in. Status and reason are kept here so that a body
  // that fails later still reports the real status. Returning false ends the exchange.
  req.response_handler = [&](const httplib::Response& r) {
    // A head over the bound fails like one that the deadline cut, also when it came whole
    // before the helper thread saw it.
    if (deadline.OverheadExceeded()) return false;
    status = r.status;
    reason = r.reason;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    // Every chunk counts toward the deadline before the size check. With 32 MiB minus 10 bytes
    // held, a 20-byte chunk sets tooLarge and stops the body.
    deadline.AddBodyBytes(length);
    if (answer.size() + length > kMaxAnswerBody) {
      tooLarge = true;
      return false;
    }
    answer.append(data, length);
    return true;
  };

  httplib::SSLClient client(u.host, u.port);
  client.set_connection_timeout(timeout_);
  client.set_read_timeout(timeout_);
  client.set_write_timeout(timeout_);
  // Each socket the client opens is handed to the deadline.
  client.set_socket_options([&deadline](socket_t sock) { deadline.WatchSocket(sock); });
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client.send(req, res, error);
  // Both bounds are read after send returns, so they describe the finished attempt.
  const bool late = deadline.Expired();
  const bool bloated = deadline.OverheadExceeded();
  // Order of blame: the overall time-out first, then the overhead bound, then the library's own
  // error.
  auto failure = [&] {
    if (late) return "no complete answer within " + durationText(timeout_);
    if (bloated) return "the answer holds more than " + std::to_string(kMaxAnswerOverhead) + " bytes besides its body";
    return transportText(error, client, u);
  };
  auto transportFailure = [&] { return utils::Error(methodName(method) + " " + utils::Quote(url) + ": " + failure()); };
  // Status 0 means no head was accepted, so there is no HTTP answer to report and the whole
  // request counts as a transport failure.
  if ((!sent || late || bloated) && status == 0) {
    out.err = transportFailure();
    return out;
  }
  if (sent) {
    // A completed send has the final status in res, which takes over from the one the handler saw.
    status = res.status;
    reason = res.reason;
  }
  const bool bodyRead = sent && !late && !bloated;
  // tooLarge only picks the logged reason; the status decides the returned error below.
  if (!bodyRead) {
    logx::Error("Failed to read response body:%s",
                tooLarge ? ("the answer is larger than " + std::to_string(kMaxAnswerBody) + " bytes").c_str()
                         : failure().c_str());
  }
  if ((status == 200 || status == 201) && bodyRead) {
    out.value = std::move(answer);
    return out;
  }
  if (status == 404) {
    out.err = ErrNotFound();
    return out;
  }
  // A 200 or 201 that the time-out cut short says so: its status line alone would hide why the
  // command failed. Any other status is the cause itself, whatever became of its body.
  const bool success = status == 200 || status == 201;
  // A 500 gives "reading response failed: 500 Internal Server Error". A 200 whose body was too
  // large gives "reading response failed: 200 OK". A 200 cut by the time-out gives the transport
  // text instead.
  out.err =
      late && success ? transportFailure() : utils::Error("reading response failed: " + statusLine(status, reason));
  return out;
}

Result<std::string> RestClient::LoginRequest() {
  Result<std::string> out;
  Json body = ToJson(cfg_.Credentials);
  // The body is the configured credentials as JSON; DecodeResponseKey pulls the token out of the
  // answer.
  Result<std::string> answer = performRequest("POST", api("/accounts/login/"), &body);
  if (!answer.err) {
    answer.err = DecodeResponseKey(answer.value, out.value);
    // An answer without a usable token is no login.
    if (!answer.err && out.value.empty()) answer.err = utils::Error("the login answer holds no token");
    if (!answer.err && HasControlCharacters(out.value)) {
      answer.err = utils::Error("the login answer's token holds control characters");
    }
  }
  if (answer.err) {
    logx::Error("Login request failed with error:%s", answer.err.text().c_str());
    // A token decoded before a later check failed is cleared, so the caller gets an empty value
    // with the error.
    out.value.clear();
    out.err = answer.err;
  }
  return out;
}

utils::Error RestClient::LogoutRequest() { return performRequest("POST", api("/accounts/logout/"), nullptr).err; }

Result<std::string> RestClient::VersionRequest(const std::string& product) {
  Result<std::string> out;
  // PathSegment keeps `product` inside a single path segment of the URL.
  const std::string url = api("/system/knarvel-version/" + PathSegment(product) + "/");
  Result<std::string> answer = performRequest("GET", url, nullptr);
  if (!answer.err) {
    logx::Debug("Version response from %s: %s", url.c_str(), utils::Excerpt(answer.value).c_str());
    answer.err = DecodeResponseVersion(answer.value, out.value);
  }
  if (answer.err) {
    logx::Error("Version request failed with error:%s", answer.err.text().c_str());
    out.err = answer.err;
  }
  return out;
}

Result<std::map<std::string, settings::Device>> RestClient::GetDevices() {
  Result<std::map<std::string, settings::Device>> out;
  // Only the first page: its "next" is not followed.
  Result<std::string> answer = performRequest("GET", api("/slm/devices"), nullptr);
  if (answer.err) {
    out.err = answer.err;
    return out;
  }
  DevicesResponse devices;
  if ((out.err = Decode(answer.value, devices))) return out;
  // With a duplicate signature, the later entry overwrites the earlier one.
  for (const DeviceDescription& d : devices.Results) out.value[d.Signature] = identityOf(d);
  return out;
}

Result<settings::Device> RestClient::PostDeviceId(const std::string& signature, const DeviceProps& props) {
  Result<settings::Device> out;
  Json body = ToJson(DeviceIdRequest{signature, props});
  Result<std::string> answer = performRequest("POST", api("/slm/devices/"), &body);
  if (answer.err) {
    out.err = answer.err;
    return out;
  }
  DeviceDescription d;
  // value is set only when decoding succeeds, so a failed decode leaves a default Device.
  out.err = Decode(answer.value, d);
  if (!out.err) out.value = identityOf(d);
  return out;
}

Result<std::vector<SlmSession>> RestClient::GetSlmSessionList() {
  Result<std::vector<SlmSession>> out;
  Result<std::string> answer = performRequest("GET", api("/slm/sessions/"), nullptr);
  // The answer is decoded only when the request succeeded; otherwise its error is passed on
  // unchanged.
  out.err = answer.err ? answer.err : Decode(answer.value, out.value);
  return out;
}

Result<SlmSession> RestClient::GetSlmSessionById(const std::string& id) {
  Result<SlmSession> out;
  Result<std::string> answer = performRequest("GET", api("/slm/sessions/" + PathSegment(id)), nullptr);
  out.err = answer.err ? answer.err : Decode(answer.value, out.value);
  return out;
}

utils::Error RestClient::PostSlmSession(const SlmSession& session) {
  Json body = ToJson(session);
  return performRequest("POST", api("/slm/sessions/"), &body).err;
}

utils::Error RestClient::PutSlmSession(const SlmSession& session) {
  Json body = ToJson(session);
  return performRequest("PUT", api("/slm/sessions/" + PathSegment(session.Guid) + "/"), &body).err;
}

utils::Error RestClient::PatchSlmSession(const SlmSession& session) {
  Json body = ToJson(session);
  return performRequest("PATCH", api("/slm/sessions/" + PathSegment(session.Guid) + "/"), &body).err;
}

utils::Error RestClient::DeleteSlmSession(const SlmSession& session) {
  return performRequest("DELETE", api("/slm/sessions/" + PathSegment(session.Guid) + "/"), nullptr).err;
}

Result<ProjectInfo> RestClient::CreateProjectRequest() {
  Result<ProjectInfo> out;
  Json body = ToJson(cfg_.ProjectData);
  Result<std::string> answer = performRequest("POST", api("/projects/"), &body);
  out.err = answer.err ? answer.err : Decode(answer.value, out.value);
  return out;
}

Result<ActiveProjectInfo> RestClient::GetActiveProject(const std::string& projectId) {
  Result<ActiveProjectInfo> out;
  Result<std::string> answer =
      performRequest("GET", api("/projects/" + PathSegment(projectId) + "/experiment-definitions/active/"), nullptr);
  out.err = answer.err ? answer.err : Decode(answer.value, out.value);
  return out;
}

Result<config::ProjectData> RestClient::GetProjectData(const std::string& url) {
  Result<config::ProjectData> out;
  // `url` is used whole, not under api(), so the token goes along only when it has the service's
  // origin.
  Result<std::string> answer = performRequest("GET", url, nullptr);
  out.err = answer.err ? answer.err : Decode(answer.value, out.value);
  return out;
}

utils::Error RestClient::DownloadFile(const std::string& url, const std::string& dir, const std::string& name,
                                      unsigned perm) {
  // An empty URL counts as success, and no file is created.
  if (url.empty()) return {};
  Result<std::string> answer = performRequest("GET", url, nullptr);
  if (answer.err) return answer.err;
  std::string text;
  text.reserve(answer.value.size());
  // Only a CR directly before an LF is dropped; a lone CR stays. "a\r\nb\rc" becomes "a\nb\rc".
  for (size_t i = 0; i < answer.value.size(); ++i) {
    if (answer.value[i] == '\r' && i + 1 < answer.value.size() && answer.value[i + 1] == '\n') continue;
    text += answer.value[i];
  }
  const std::string path = utils::JoinPath({dir, name});
  // O_TRUNC replaces an existing file. `perm` applies only when the file is created, and is then
  // reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, perm);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (f == nullptr) {
    const int e = errno;
    // fdopen failed on an open descriptor, which is closed here since no FILE owns it.
    if (fd >= 0) ::close(fd);
    return utils::Error("open " + path + ": " + utils::ErrnoText(e));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved right after fwrite because fclose may change it. When the write succeeded but
  // fclose failed, fclose's errno is reported instead.
  const int e = errno;
  if (std::fclose(f) != 0 || !written)
    return utils::Error("write " + path + ": " + utils::ErrnoText(written ? errno : e));
  std::printf(" - %s\n", path.c_str());
  return {};
}

}  // namespace web
