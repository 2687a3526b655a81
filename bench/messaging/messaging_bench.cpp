// Cost of the spk encoding and decoding, and of a request/reply and an spk send through a
// real nats-server on loopback.
#include <benchmark/benchmark.h>

#include <chrono>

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

void BM_RequestReply(benchmark::State& state) {
  testsupport::NatsServer server;
  std::string why;
  if (!server.Start(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  requests::SessionIdResponseMessage answer;
  answer.set_session_id("0f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string reply = answer.SerializeAsString();
  testsupport::NatsResponder responder(server.url(), "SESSION_ID_CMD",
                                       [&](const std::string&) { return std::optional<std::string>(reply); });
  auto client = messaging::NewNatsClient(server.url());
  if (client.err) {
    state.SkipWithError(client.err.text().c_str());
    return;
  }
  const requests::SessionIdRequestMessage req;
  for (auto _ : state) {
    requests::SessionIdResponseMessage resp;
    if (client.client->Request("SESSION_ID_CMD", req, resp)) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_RequestReply)->Unit(benchmark::kMicrosecond);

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

BENCHMARK_MAIN();
