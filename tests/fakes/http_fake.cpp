/*
 * Runs the recording fake on cpp-httplib. One handler serves GET, POST, PUT, PATCH and DELETE on
 * every path. For each request it logs the request under mutex_ and picks a reply: the responder
 * if one is set, else the front of the script, else the default. It then waits, resets the
 * connection or answers. The constructor binds a loopback port, runs the listen loop on thread_
 * and returns only once the server is running; the destructor stops the server and joins the
 * thread. The setters and requests() take the same mutex as the handler.
 */
#include "http_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <httplib.h>

namespace fakes {

// A linear scan with strcasecmp is needed because the multimap orders its keys case-sensitively,
// so find() would miss "content-type" when "Content-Type" was sent; the first match in key order
// wins.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& entry : headers)
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

namespace {

// Resets the loopback connection from `peer_port` to `local_port` of this process: a TCP
// socket "connected" to AF_UNSPEC is disconnected at once, with a RST to the peer, while its
// descriptor stays with the server, which then fails to answer.
void resetConnection(int local_port, int peer_port) {
  for (int fd = 0; fd < 4096; ++fd) {
    // getsockname fails on descriptors that are not sockets, so files, pipes and unused numbers
    // are skipped; only IPv4 sockets bound to the service's port go on to the peer check.
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != local_port)
      continue;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || ntohs(peer.sin_port) != peer_port)
      continue;
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(fd, &none, sizeof none);
    return;
  }
}

}  // namespace

FakeService::FakeService(const ServerCertificate* certificate) {
  if (certificate != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(certificate->cert_path.c_str(), certificate->key_path.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake service: server not valid (certificate?)");

  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    FakeReply reply;
    Responder responder;
    RecordedRequest recorded{request.method, request.target, {}, request.body};
    for (const auto& entry : request.headers) recorded.headers.insert(entry);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(recorded);
      // The responder is copied under the lock and called after the lock is released, so a slow or
      // blocking responder does not hold up other requests or the setters.
      responder = responder_;
      if (!responder) {
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        } else {
          reply = default_reply_;
        }
      }
    }
    if (responder) reply = responder(recorded);
    // The request is already in requests_ while the delay runs, so a test can see that it arrived
    // before the answer comes.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.reset) {
      // remote_port is the client's side of the connection and port_ the listening side; together
      // they pick out the one accepted socket.
      resetConnection(port_, request.remote_port);
      return;
    }
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type.c_str());
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);

  // port_ is set before the listen thread starts, and the handler reads it for resets.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind a loopback port");
  thread_ = std::thread([this] {
    // The server's worker threads are made from this one and keep its mask: a write to a
    // client that has gone returns an error instead of raising SIGPIPE in the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server_->listen_after_bind();
  });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeService::push_reply(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeService::set_default_reply(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_reply_ = std::move(reply);
}

void FakeService::set_responder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
// socket is closed without ever listening, so a connection to that port is refused.
int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Turns "a%2Fb" into "a/b": at i = 1 the two characters "2F" are read as hex 47, i skips past
// them, and "b" follows; '+' is kept as it is.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace fakes
