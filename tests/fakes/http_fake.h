#pragma once

// An in-process HTTP or HTTPS service on a loopback port chosen at run time, for the tests of
// the monitoring-service plug-ins and the web-service client. It records every request
// (method, raw target, headers, body) and answers from a responder when one is set, else from
// a script of replies, in order; when the script is used up it answers with the default reply.
// A client that goes away while it is answered does not end the test program (no SIGPIPE on
// the service's threads).

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.h"

namespace httplib {
class Server;
}

namespace fakes {

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  // Instead of an answer, the connection is reset (TCP RST) once the request has been read.
  bool reset = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as received: path and query, still encoded
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first value, "" when absent
  bool has_header(const std::string& name) const;
};

class FakeService {
 public:
  // HTTPS with the given certificate, or plain HTTP without one. Listens on 127.0.0.1.
  explicit FakeService(const ServerCertificate* certificate = nullptr);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }

  void push_reply(FakeReply reply);
  void set_default_reply(FakeReply reply);
  // Answers every request (GET, POST, PUT, PATCH, DELETE) from a function instead of the
  // script; it runs on the service's threads.
  using Responder = std::function<FakeReply(const RecordedRequest&)>;
  void set_responder(Responder responder);
  std::vector<RecordedRequest> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::deque<FakeReply> script_;
  Responder responder_;
  FakeReply default_reply_{404, "text/plain", "no reply scripted", std::chrono::milliseconds(0)};
  std::vector<RecordedRequest> requests_;
};

// A loopback port on which nothing listens (taken from the system, then released).
int unused_loopback_port();

// Percent-decoding ("%2F" gives "/"), to check what a service received.
std::string percent_decode(const std::string& text);

}  // namespace fakes
