// Cost of the spk encoding and decoding, and of a request/reply and an spk send through a
// real nats-server on loopback. The client's request/reply is measured against its floor, a
// raw nats.c request/reply of the same bytes to the same responder on the same server (no
// protobuf either way); the ratio is printed after the table.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <chrono>
#include <memory>

#include "floor_ratio.h"
#include "messaging/client.h"
#include "requests.pb.h"
#include "spk/spk.h"
#include "support/nats_peer.h"
#include "support/nats_server.h"

namespace {

void BM_PackLiveMessage(benchmark::State& state) {
  const spk::LiveMessage live;
  for (auto _ : state) benchmark::DoNotOptimize(spk::PackMessage(live));
}
BENCHMARK(BM_PackLiveMessage);

void BM_UnpackHeader(benchmark::State& state) {
  const std::string bytes = spk::PackMessage(spk::LiveMessage()).bytes;
  for (auto _ : state) {
    spk::MessageHeader h;
    benchmark::DoNotOptimize(spk::UnpackMessage(bytes, h));
  }
}
BENCHMARK(BM_UnpackHeader);

// The server and the responder both request/reply benchmarks use, made by the first.
class Responding {
 public:
  Responding() {
    if (!server_.Start(&error)) return;
    requests::SessionIdResponseMessage answer;
    answer.set_session_id("0f8fad5b-d9cb-469f-a165-70867728950e");
    const std::string reply = answer.SerializeAsString();
    responder_ = std::make_unique<testsupport::NatsResponder>(
        server_.url(), kSubject, [reply](const std::string&) { return std::optional<std::string>(reply); });
    if (!responder_->ok()) error = "the responder did not subscribe";
  }
  std::string url() const { return server_.url(); }

  static constexpr const char* kSubject = "SESSION_ID_CMD";
  std::string error;

 private:
  testsupport::NatsServer server_;
  std::unique_ptr<testsupport::NatsResponder> responder_;
};

std::unique_ptr<Responding> g_responding;

Responding* responding(benchmark::State& state) {
  if (!g_responding) g_responding = std::make_unique<Responding>();
  if (!g_responding->error.empty()) {
    state.SkipWithError(g_responding->error.c_str());
    return nullptr;
  }
  return g_responding.get();
}

void BM_RequestReply(benchmark::State& state) {
  Responding* r = responding(state);
  if (r == nullptr) return;
  auto client = messaging::NewNatsClient(r->url());
  if (client.err) {
    state.SkipWithError(client.err.text().c_str());
    return;
  }
  const requests::SessionIdRequestMessage req;
  for (auto _ : state) {
    requests::SessionIdResponseMessage resp;
    if (client.client->Request(Responding::kSubject, req, resp)) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_RequestReply)->Unit(benchmark::kMicrosecond);

// The floor of BM_RequestReply: nats.c with its default options, the request's bytes made once.
void BM_RawRequestReply(benchmark::State& state) {
  Responding* r = responding(state);
  if (r == nullptr) return;
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, r->url().c_str()) != NATS_OK) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::string bytes = requests::SessionIdRequestMessage().SerializeAsString();
  const auto timeout = static_cast<int64_t>(messaging::kRequestTimeout.count());
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, nc, Responding::kSubject, bytes.data(), static_cast<int>(bytes.size()),
                               timeout) != NATS_OK) {
      state.SkipWithError("request failed");
    }
    natsMsg_Destroy(reply);
  }
  natsConnection_Destroy(nc);
}
BENCHMARK(BM_RawRequestReply)->Unit(benchmark::kMicrosecond);

void BM_SpkPackAndSend(benchmark::State& state) {
  testsupport::NatsServer server;
  std::string why;
  if (!server.Start(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  spk::liveInterval = std::chrono::milliseconds(0);
  spk::StartURL(server.url());
  (void)spk::CreateChannel("bench.spk");
  const spk::LiveMessage live;
  for (auto _ : state) benchmark::DoNotOptimize(spk::PackAndSend(live, "bench.spk"));
  spk::Stop();
}
BENCHMARK(BM_SpkPackAndSend)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = benchfloor::RunWithRatios(
      argc, argv, {{"request/reply / raw nats.c request/reply", {"BM_RequestReply"}, {"BM_RawRequestReply"}}});
  g_responding.reset();
  return status;
}
