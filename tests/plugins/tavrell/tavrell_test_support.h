#pragma once

// Helpers of the probe-tavrell tests: a fixture with a real nats-server and the engine stand-in
// reset, Tavrell messages packed by the MessagePack library itself (not by the code under
// test), a publisher that repeats a message until it is stopped, channel names of their own
// for each test, and fresh processes for what needs process-wide state of its own.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nats/nats.h>
#include <msgpack.hpp>

#include "engine_control.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "tavrell/spk.h"
#include "tavrell/spk_channel.h"
#include "tavrell/spk_control.h"

namespace tavrelltest {

using namespace std::chrono_literals;
using Registry = spk::Channel<spk::Bytes>;

// A suite-wide server, the engine stand-in reset with its log captured, and the process's spk
// connection closed after each test.
class TavrellTest : public testsupport::NatsServerTest {
 protected:
  void SetUp() override {
    NatsServerTest::SetUp();
    engine_control::reset();
    engine_control::set_log_to_stderr(false);
    engine_control::set_log_capture(true);
  }
  void TearDown() override {
    spk::stop();
    spk::set_reconnect_wait(std::chrono::milliseconds{0});
    engine_control::reset();
  }

  // Writes nats.json for the suite's server into dir and makes dir the out directory.
  static void point_at_server(const testsupport::TempDir& dir) {
    testsupport::WriteFile(dir.file("nats.json"),
                           "{\n    \"host\": \"127.0.0.1\",\n    \"port\": " + std::to_string(server().port()) + "\n}");
    engine_control::set_out_directory(dir.path() + "/");
  }

  static int count_logged(int level, const std::string& text) {
    int n = 0;
    for (const auto& r : engine_control::captured_logs())
      if (r.level == level && r.text == text) ++n;
    return n;
  }
};

// MessagePack text in its string form.
inline void pack_text(msgpack::packer<msgpack::sbuffer>& packer, const std::string& text) {
  packer.pack_str(static_cast<uint32_t>(text.size()));
  packer.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
}

// A Tavrell metric message (type 209) as an instrumented application sends it.
inline std::string metric_message(const std::string& name, const std::string& value, int32_t type = 209) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_map(4);
  pack_text(packer, "msgType");
  packer.pack_int32(type);
  pack_text(packer, "msgName");
  pack_text(packer, "TavrellMetric");
  pack_text(packer, "name");
  pack_text(packer, name);
  pack_text(packer, "value");
  pack_text(packer, value);
  return std::string(buffer.data(), buffer.size());
}

inline spk::Bytes bytes_of(const std::string& text) { return spk::Bytes(text.begin(), text.end()); }

// base followed by a number new in this process: the channel registry never forgets a name, so
// a test that registers one takes a name of its own on every run (--gtest_repeat).
inline std::string unique_name(const std::string& base) {
  static std::atomic<int> next{0};
  return base + "." + std::to_string(next++);
}

// For a scenario that needs process-wide state of its own (the plug-in's metric types and
// queues, a loaded probe-tavrell): EXPECT_IN_FRESH_PROCESS({ ... CHILD_CHECK(condition); ... })
// runs the block in a new process of this program, where the test runs again from its start
// (fixture included) up to this point, and expects every CHILD_CHECK in it to hold. A failed
// check is printed on standard error with its line.
#define CHILD_CHECK(condition)                                               \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #condition); \
      child_failed = true;                                                   \
    }                                                                        \
  } while (0)

#define EXPECT_IN_FRESH_PROCESS(...)                \
  do {                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe"); \
    EXPECT_EXIT(                                    \
        {                                           \
          bool child_failed = false;                \
          engine_control::set_log_to_stderr(false); \
          __VA_ARGS__;                              \
          std::fflush(stderr);                      \
          ::_exit(child_failed ? 1 : 0);            \
        },                                          \
        ::testing::ExitedWithCode(0), "");          \
  } while (0)

// True once condition holds, polling every 10 ms up to timeout.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True when name is registered and its receive side is subscribed on the process's connection.
inline bool receive_subscribed(const std::string& name) {
  std::lock_guard lock(Registry::m_channel_lock);
  auto entry = Registry::m_channels.find(name);
  return entry != Registry::m_channels.end() && entry->second.subscription != nullptr;
}

// Receives from ring until expected arrives (true) or timeout passes (false; the waiting
// receiver is then released with a message of its own).
inline bool receive_until(const std::shared_ptr<Registry>& ring, const std::string& expected,
                          std::chrono::milliseconds timeout) {
  static const std::string kRelease = std::string("\0release", 8);
  std::atomic<bool> found{false};
  std::thread receiver([&] {
    spk::Bytes message;
    for (;;) {
      ring->rcv(message);
      const std::string text(message.begin(), message.end());
      if (text == expected) found = true;
      if (text == expected || text == kRelease) return;
    }
  });
  const bool in_time = wait_for([&] { return found.load(); }, timeout);
  if (!in_time) ring->snd(bytes_of(kRelease));
  receiver.join();
  return found;
}

// Publishes payload on subject every `every` on a plain connection of its own, until destroyed:
// a receiver that subscribes at some moment gets it soon after, whatever the timing.
class RepeatingPublisher {
 public:
  RepeatingPublisher(const std::string& url, const std::string& subject, std::string payload,
                     std::chrono::milliseconds every = 20ms)
      : thread_([this, url, subject, payload = std::move(payload), every] {
          natsConnection* nc = nullptr;
          if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return;
          while (!stop_) {
            natsConnection_Publish(nc, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
            natsConnection_FlushTimeout(nc, 1000);
            ++sent_;
            std::this_thread::sleep_for(every);
          }
          natsConnection_Destroy(nc);
        }) {}
  ~RepeatingPublisher() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_; }
  // True once n more messages went out (each flushed to the server) after this call.
  bool wait_for_more(int n, std::chrono::milliseconds timeout = 5000ms) const {
    const int from = sent_;
    return wait_for([&] { return sent_ >= from + n; }, timeout);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace tavrelltest
