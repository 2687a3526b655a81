// The spk layer used from several threads at once: connections opened and closed while other
// threads send, subscribe and receive, and connections lost, regained or closed by the server,
// whose events arrive on the client library's threads. Built a second time with
// ThreadSanitizer (spk_tsan_tests).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/nats_peer.h"
#include "tavrell/nats_subscriber.h"
#include "tavrell_test_support.h"

namespace tavrelltest {
namespace {

class SpkThreads : public TavrellTest {};

TEST_F(SpkThreads, InitStopAndSendFromSeveralThreads) {
  testsupport::TempDir dir;
  point_at_server(dir);
  const std::string name = unique_name("spk.threads");
  ASSERT_NE(Registry::create(name, 0), nullptr);
  std::shared_ptr<Registry> ring = Registry::get_rcv_channel(name);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0}, received{0};

  std::vector<std::thread> threads;
  // Two threads open and close the process's connection over and over.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        spk::init();
        std::this_thread::sleep_for(2ms);
        spk::stop();
      }
    });
  }
  // Senders publish straight away and through a send ring, whatever the connection's state.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      auto out = Registry::get_snd_channel(name);
      const spk::Bytes bytes = bytes_of("from " + std::to_string(t));
      while (!done) {
        if (spk::send(bytes, name)) ++sent;
        out->snd(bytes);
        spk::is_nats_available();
      }
    });
  }
  // New names registered and subscribed while connections come and go.
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      const std::string other = name + "." + std::to_string(i % 50);
      Registry::create(other, i % 3);
      Registry::get_rcv_channel(other);
    }
  });
  std::atomic<bool> receiver_done{false};
  std::thread receiver([&] {
    spk::Bytes message;
    for (;;) {
      ring->rcv(message);
      if (message == bytes_of("end")) break;
      ++received;
    }
    receiver_done = true;
  });

  std::this_thread::sleep_for(1500ms);
  done = true;
  for (auto& thread : threads) thread.join();

  // Whatever happened, the layer still works: connect, receive on the ring, stop.
  spk::stop();
  const bool connected = spk::init();
  EXPECT_TRUE(connected);
  EXPECT_TRUE(receive_subscribed(name));
  if (connected) {
    RepeatingPublisher publisher(server().url(), name, "end");
    EXPECT_TRUE(wait_for([&] { return receiver_done.load(); }, 5s));
  }
  if (!receiver_done) ring->snd(bytes_of("end"));
  receiver.join();
  EXPECT_GT(sent.load(), 0);
  spk::stop();
  EXPECT_FALSE(spk::is_nats_available());
}

// Tavrell-style use: a collector receives while the engine restarts the connection.
TEST_F(SpkThreads, ReceiverKeepsItsRingAcrossRestarts) {
  const std::string name = unique_name("spk.restarts");
  ASSERT_NE(Registry::create(name, 0), nullptr);
  auto ring = Registry::get_rcv_channel(name);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(spk::init(server().url()));
    {
      RepeatingPublisher publisher(server().url(), name, "r" + std::to_string(round), 5ms);
      EXPECT_TRUE(receive_until(ring, "r" + std::to_string(round), 5s));
      std::thread stopper([] { spk::stop(); });
      stopper.join();
    }
  }
}

const char* const kLost = "spk: lost the connection to the NATS server; reconnecting until it answers again";
const char* const kBack = "spk: reconnected to the NATS server";
const char* const kClosed = "spk: the NATS server closed the connection; spk::init sets it up again";

// True when a message published on name at url reaches ring.
bool flows(const std::string& url, const std::string& name, const std::shared_ptr<Registry>& ring,
           const std::string& payload) {
  RepeatingPublisher publisher(url, name, payload);
  return receive_until(ring, payload, 5s);
}

// True when a request on subject at url gets payload + "!" back within a second.
bool answered(const std::string& url, const std::string& subject, const std::string& payload) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return false;
  natsMsg* reply = nullptr;
  bool ok = natsConnection_RequestString(&reply, nc, subject.c_str(), payload.c_str(), 1000) == NATS_OK;
  ok = ok && std::string(natsMsg_GetData(reply), natsMsg_GetDataLength(reply)) == payload + "!";
  natsMsg_Destroy(reply);
  natsConnection_Destroy(nc);
  return ok;
}

// The server is gone for longer than the client library would keep trying by itself (60
// attempts, 20 ms apart here) and comes back on its port: meanwhile the layer reports itself
// unavailable; it says once that it lost the connection and once that it has it back; then
// messages flow again, to a receive ring and through the request server.
TEST_F(SpkThreads, ALongOutageEndsInAReconnection) {
  constexpr auto kWait = 20ms;
  spk::set_reconnect_wait(kWait);
  testsupport::NatsServer own;
  std::string why;
  ASSERT_TRUE(own.Start(&why)) << why;
  ASSERT_TRUE(spk::init(own.url()));
  spk::NATSSubscriber requests(own.url());
  requests.subscribe("srv.outage", [](spk::Bytes&& request) {
    request.push_back('!');
    return std::move(request);
  });
  const std::string name = unique_name("spk.outage");
  ASSERT_NE(Registry::create(name, 0), nullptr);
  auto ring = Registry::get_rcv_channel(name);
  ASSERT_TRUE(flows(own.url(), name, ring, "before"));
  ASSERT_TRUE(wait_for([&] { return answered(own.url(), "srv.outage", "before"); }, 10s));

  own.Stop();
  EXPECT_TRUE(wait_for([] { return !spk::is_nats_available(); }, 5s));
  std::this_thread::sleep_for(3 * 60 * kWait);
  EXPECT_FALSE(spk::is_nats_available());
  EXPECT_FALSE(spk::init(own.url())) << "the connection is still reconnecting";
  ASSERT_TRUE(own.StartOnPort(own.port(), &why)) << why;
  EXPECT_TRUE(wait_for([] { return spk::is_nats_available(); }, 10s));
  EXPECT_TRUE(flows(own.url(), name, ring, "after"));
  EXPECT_TRUE(wait_for([&] { return answered(own.url(), "srv.outage", "after"); }, 10s));
  EXPECT_TRUE(wait_for([] { return count_logged(2, kBack) == 1; }, 5s));
  EXPECT_EQ(count_logged(3, kLost), 1);
  EXPECT_EQ(count_logged(4, kClosed), 0);
  spk::stop();
  EXPECT_EQ(count_logged(3, kLost), 1) << "a stop is no loss";
}

// The server closes the connection for good (here: a subject longer than it accepts). The layer
// says so and reports itself unavailable, and init sets it up again, receive rings included.
TEST_F(SpkThreads, AConnectionTheServerClosedIsSetUpAgainByInit) {
  ASSERT_TRUE(spk::init(server().url()));
  const std::string name = unique_name("spk.closed");
  ASSERT_NE(Registry::create(name, 0), nullptr);
  auto ring = Registry::get_rcv_channel(name);
  ASSERT_TRUE(flows(server().url(), name, ring, "before"));
  spk::send(bytes_of("x"), std::string(8192, 's'));
  ASSERT_TRUE(wait_for([] { return !spk::is_nats_available(); }, 5s));
  EXPECT_TRUE(wait_for([] { return count_logged(4, kClosed) == 1; }, 5s));
  EXPECT_EQ(count_logged(3, kLost), 0);
  ASSERT_TRUE(spk::init(server().url()));
  EXPECT_TRUE(spk::is_nats_available());
  EXPECT_TRUE(receive_subscribed(name));
  EXPECT_TRUE(flows(server().url(), name, ring, "again"));
}

}  // namespace
}  // namespace tavrelltest
