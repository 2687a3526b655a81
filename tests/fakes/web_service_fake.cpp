/*
 * Plays the web service on top of an HTTPS FakeService whose responder sends every request to
 * handle(). Login and the version check are open; every other route needs the bearer token set
 * with set_account. Devices are served in pages and can be created, and sessions are stored by
 * guid, read and replaced. Overrides queued with answer_next or hold_next are matched first and
 * used once. Each can wait on a condition before it answers or falls through. Account, devices,
 * sessions and overrides share mutex_, which handle() holds while it reads them.
 */
#include "web_service_fake.h"

#include <thread>

namespace fakes {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The aggregate order is status, content type, body, delay; the delay is zero and reset stays
// false.
FakeReply jsonReply(int status, const json& body) { return {status, "application/json", body.dump(), {}}; }

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

FakeWebService::FakeWebService(const ServerCertificate& certificate) : service_(&certificate) {
  service_.set_responder([this](const RecordedRequest& request) { return handle(request); });
}

std::string FakeWebService::url() const { return "https://127.0.0.1:" + std::to_string(port()); }

void FakeWebService::set_account(const std::string& email, const std::string& password, const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  email_ = email;
  password_ = password;
  token_ = token;
}

void FakeWebService::set_version(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = version;
}

void FakeWebService::set_page_size(size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_size_ = size;
}

void FakeWebService::add_device(const std::string& guid, const std::string& device_id, const std::string& signature) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back({{"guid", guid},
                      {"device_id", device_id},
                      {"signature", signature},
                      {"props", {{"mac", ""}, {"ip", ""}, {"hostname", ""}}}});
}

void FakeWebService::answer_next(const std::string& method, const std::string& path, FakeReply reply, Condition until) {
  std::lock_guard<std::mutex> lock(mutex_);
  overrides_.push_back({method, path, std::move(reply), true, std::move(until)});
}

void FakeWebService::hold_next(const std::string& method, const std::string& path, Condition until) {
  std::lock_guard<std::mutex> lock(mutex_);
  overrides_.push_back({method, path, FakeReply{}, false, std::move(until)});
}

void FakeWebService::put_session(const ordered_json& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[record.value("guid", "")] = record;
}

ordered_json FakeWebService::session(const std::string& guid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(guid);
  return it == sessions_.end() ? ordered_json() : it->second;
}

std::vector<json> FakeWebService::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

// Lists each recorded request as its method and path, with the query cut off at the first '?'.
std::vector<std::string> FakeWebService::calls() const {
  std::vector<std::string> out;
  for (const RecordedRequest& r : service_.requests())
    out.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
  return out;
}

FakeReply FakeWebService::handle(const RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const std::string query =
      request.target.find('?') == std::string::npos ? "" : request.target.substr(request.target.find('?') + 1);
  std::unique_lock<std::mutex> lock(mutex_);
  // The first override whose method matches and whose path is a prefix of the request's path is
  // taken and removed, so it applies to one request only.
  for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
    if (it->method != request.method || !startsWith(path, it->path)) continue;
    Override o = *it;
    overrides_.erase(it);
    if (o.until) {
      // mutex_ is released while the condition is polled every 20 ms for at most 60 seconds, so
      // the test and other requests can go on in the meantime.
      lock.unlock();
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!o.until() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      lock.lock();
    }
    // A hold, whose answer flag is false, falls through to the normal routes once its wait is
    // over.
    if (o.answer) return o.reply;
    break;
  }

  const std::string& m = request.method;
  if (m == "POST" && path == "/api/accounts/login/") {
    json body = json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("email", "") == email_ && body.value("password", "") == password_) {
      return jsonReply(200, {{"key", token_}});
    }
    return jsonReply(400, {{"non_field_errors", {"Unable to log in with provided credentials."}}});
  }
  if (m == "GET" && startsWith(path, "/api/system/knarvel-version/")) {
    if (version_.empty()) return jsonReply(404, {{"detail", "Not found."}});
    return jsonReply(200, {{"version", version_}});
  }
  // Every route below needs an Authorization header exactly equal to "Bearer " plus the token.
  if (request.header("Authorization") != "Bearer " + token_) {
    return jsonReply(401, {{"detail", "Invalid token."}});
  }
  if (m == "POST" && path == "/api/accounts/logout/") return jsonReply(200, {{"detail", "Successfully logged out."}});
  if (m == "GET" && path == "/api/slm/devices") {
    size_t page = 1;
    // Only a query that starts with "page=" selects a page; any other query gives page 1.
    if (startsWith(query, "page=")) page = std::stoul(query.substr(5));
    // A page size of 0 puts all devices on one page. With 5 devices, size 2 and page 2, indices 2
    // and 3 are returned; next is page 3 because 4 < 5, and previous is page 1.
    const size_t size = page_size_ == 0 ? std::max<size_t>(devices_.size(), 1) : page_size_;
    json results = json::array();
    for (size_t i = (page - 1) * size; i < devices_.size() && i < page * size; ++i) results.push_back(devices_[i]);
    const bool more = page * size < devices_.size();
    const std::string base = "https://127.0.0.1:" + std::to_string(service_.port()) + "/api/slm/devices?page=";
    return jsonReply(200, {{"count", devices_.size()},
                           {"next", more ? json(base + std::to_string(page + 1)) : json(nullptr)},
                           {"previous", page > 1 ? json(base + std::to_string(page - 1)) : json(nullptr)},
                           {"results", results}});
  }
  if (m == "POST" && path == "/api/slm/devices/") {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return jsonReply(400, {{"detail", "bad body"}});
    // Each new device is numbered by the device count after it is added, so the third becomes
    // device-guid-3 and device-3.
    const std::string n = std::to_string(devices_.size() + 1);
    json device = {{"guid", "device-guid-" + n},
                   {"device_id", "device-" + n},
                   {"signature", body.value("signature", "")},
                   {"props", body.value("props", json::object())}};
    devices_.push_back(device);
    return jsonReply(201, device);
  }
  const std::string sessions = "/api/slm/sessions/";
  if (startsWith(path, sessions)) {
    // The trailing slash decides the form: GET reads "/api/slm/sessions/<id>" without one, PUT and
    // PATCH need one, and POST goes to the bare collection path.
    std::string id = path.substr(sessions.size());
    const bool slash = !id.empty() && id.back() == '/';
    if (slash) id.pop_back();
    id = percent_decode(id);
    if (m == "POST" && id.empty()) {
      ordered_json body = ordered_json::parse(request.body, nullptr, false);
      if (!body.is_object()) return jsonReply(400, {{"detail", "bad body"}});
      // ordered_json keeps the keys in the order the client sent them, so the stored record and
      // the reply keep that order.
      sessions_[body.value("guid", "")] = body;
      return {201, "application/json", body.dump(), {}};
    }
    auto it = sessions_.find(id);
    if (m == "GET" && !slash && !id.empty()) {
      if (it == sessions_.end()) return jsonReply(404, {{"detail", "Not found."}});
      return {200, "application/json", it->second.dump(), {}};
    }
    if ((m == "PUT" || m == "PATCH") && slash) {
      if (it == sessions_.end()) return jsonReply(404, {{"detail", "Not found."}});
      ordered_json body = ordered_json::parse(request.body, nullptr, false);
      if (!body.is_object()) return jsonReply(400, {{"detail", "bad body"}});
      // PUT and PATCH both replace the whole stored record with the body.
      it->second = body;
      return {200, "application/json", body.dump(), {}};
    }
  }
  return jsonReply(404, {{"detail", "Not found."}});
}

}  // namespace fakes
