#pragma once

// The experiment-management web service as knarvel-ctl uses it, over HTTPS on a loopback
// port: one account, the device list (in pages), device registration, the version endpoint and
// session records. Every request is recorded; single requests can be answered otherwise or
// delayed.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_fake.h"

namespace fakes {

class FakeWebService {
 public:
  explicit FakeWebService(const ServerCertificate& certificate);

  // "https://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return service_.port(); }

  // The one account: a login with this e-mail and password answers {"key": token}.
  void set_account(const std::string& email, const std::string& password, const std::string& token);
  // The engine version served; empty answers 404.
  void set_version(const std::string& version);
  // Devices per page of the device list (0: all on one page).
  void set_page_size(size_t size);
  void add_device(const std::string& guid, const std::string& device_id, const std::string& signature);
  // Held until `until` holds (polled; 60 s at most): what a request waits for, so a test can
  // order it after something another process does, whatever the machine's load.
  using Condition = std::function<bool()>;
  // The next request with this method whose path starts with `path` gets `reply` instead,
  // once `until` holds (at once when it is empty).
  void answer_next(const std::string& method, const std::string& path, FakeReply reply, Condition until = {});
  // The next request with this method whose path starts with `path` is answered normally,
  // once `until` holds.
  void hold_next(const std::string& method, const std::string& path, Condition until);
  // A session record as created or last replaced; null when there is none.
  void put_session(const nlohmann::ordered_json& record);
  nlohmann::ordered_json session(const std::string& guid) const;

  std::vector<nlohmann::json> devices() const;
  std::vector<RecordedRequest> requests() const { return service_.requests(); }
  // "METHOD path" of every request, in order (path without the query).
  std::vector<std::string> calls() const;

 private:
  FakeReply handle(const RecordedRequest& request);

  FakeService service_;
  mutable std::mutex mutex_;
  std::string email_ = "user@example.com", password_ = "secret", token_ = "token-1";
  std::string version_ = "2.7.0";
  size_t page_size_ = 0;
  std::vector<nlohmann::json> devices_;
  std::map<std::string, nlohmann::ordered_json> sessions_;
  struct Override {
    std::string method, path;
    FakeReply reply;
    bool answer;  // false: held only
    Condition until;
  };
  std::vector<Override> overrides_;
};

}  // namespace fakes
