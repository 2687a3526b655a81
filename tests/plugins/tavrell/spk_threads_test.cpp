// The spk layer used from several threads at once: connections opened and closed while other
// threads send, subscribe and receive. Built a second time with ThreadSanitizer (spk_tsan_tests).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/nats_peer.h"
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

}  // namespace
}  // namespace tavrelltest
