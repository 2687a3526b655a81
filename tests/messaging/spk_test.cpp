// The controller's spk layer against a real NATS server: channels, hand-over, connection
// handling and the liveness notifier.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "spk/spk.h"
#include "support/log_capture.h"
#include "support/nats_peer.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::NatsSubscriber;

// The packed bytes of the liveness message, computed once and compared with every message that
// arrives on SystemLive.
const std::string kLive = spk::PackMessage(spk::LiveMessage()).bytes;

// The layer is process-wide: every test leaves it stopped, quiet and without notifier.
class SpkLayer : public testsupport::NatsServerTest {
 protected:
  // Every test starts with logging quiet, a 100 ms retry wait and liveInterval 0, under which the
  // layer sends no liveness messages of its own.
  void SetUp() override {
    NatsServerTest::SetUp();
    spk::silent = true;
    spk::retryWait = 100ms;
    spk::liveInterval = 0ms;
  }
  // Resets the interval and then stops, so the next test starts with no connection and no
  // notifier.
  void TearDown() override {
    spk::liveInterval = 0ms;
    spk::Stop();
  }
  // Process id plus a counter shared by all tests. Channels stay in the process-wide registry, and
  // creating a name a second time fails, so each test needs fresh names.
  static std::string Unique(const char* base) {
    static std::atomic<int> n{0};
    return std::string(base) + "." + std::to_string(::getpid()) + "." + std::to_string(n++);
  }
};

// First in this file: nothing here has created "SystemExit" yet.
TEST_F(SpkLayer, SendingOnAChannelNeverCreatedFailsAndPublishesNothing) {
  spk::StartURL(server().url());
  NatsSubscriber sub(server().url(), "SystemExit");
  ASSERT_TRUE(sub.ok());
  // Sending does not create a channel: it fails with this text and publishes nothing.
  utils::Error err = spk::PackAndSend(spk::ExitMessage(), "SystemExit");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "spk.PackAndSend: failed to get send channel SystemExit");
  // GetSndChannel returns null for an unknown name and does not register it.
  EXPECT_EQ(spk::GetSndChannel("SystemExit"), nullptr);
  EXPECT_FALSE(sub.Next(200ms).has_value());
}

TEST_F(SpkLayer, LivenessMessageGoesOutOnTheChannelsSubject) {
  spk::StartURL(server().url());
  ASSERT_TRUE(spk::connection);
  NatsSubscriber sub(server().url(), "SystemLive");
  ASSERT_TRUE(sub.ok());
  (void)spk::CreateChannel("SystemLive");
  ASSERT_FALSE(spk::PackAndSend(spk::LiveMessage(), "SystemLive"));
  const auto got = sub.Next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kLive);
  // The liveness message is 36 bytes long.
  EXPECT_EQ(got->size(), 36u);
  // The subject is the channel's name, and no reply subject is set.
  EXPECT_EQ(sub.last_subject(), "SystemLive");
  EXPECT_EQ(sub.last_reply(), "");
  // liveInterval 0: the layer itself sent nothing more.
  EXPECT_FALSE(sub.Next(300ms).has_value());
}

TEST_F(SpkLayer, ExitMessageIsTheStopRequestsBytes) {
  spk::StartURL(server().url());
  const std::string name = Unique("exit");
  NatsSubscriber sub(server().url(), name);
  ASSERT_FALSE(spk::CreateChannel(name));
  ASSERT_FALSE(spk::PackAndSend(spk::ExitMessage(), name));
  const auto got = sub.Next(5s);
  ASSERT_TRUE(got.has_value());
  // The exit message is compared byte for byte with the literal bytes a stop request carries.
  EXPECT_EQ(*got, std::string("\x82\xa7msgType\x01\xa7msgName\xac"
                              "Exit Message"));
}

TEST_F(SpkLayer, ChannelRegistry) {
  const std::string name = Unique("reg");
  ASSERT_FALSE(spk::CreateChannel(name));
  // A second CreateChannel of the same name fails and names the channel in the text.
  utils::Error again = spk::CreateChannel(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text(), "spk: channel " + name + " already exists");

  spk::SendQueue* a = spk::GetSndChannel(name);
  spk::SendQueue* b = spk::GetSndChannel(name);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);  // one hand-over, one send task
  // Each GetSndChannel adds one to the count. Four releases after two gets leave the count at 0,
  // not below it.
  EXPECT_EQ(spk::SndCount(name), 2u);
  for (int i = 0; i < 4; ++i) spk::ReleaseSndChannel(name);
  EXPECT_EQ(spk::SndCount(name), 0u);
  EXPECT_EQ(spk::GetSndChannel(name), a);  // reused after the count fell to 0
  spk::ReleaseSndChannel(name);
  // Releasing a name that was never created changes nothing, and its count reads 0.
  spk::ReleaseSndChannel("never-created");
  EXPECT_EQ(spk::SndCount("never-created"), 0u);
}

TEST_F(SpkLayer, MessagesSentWithoutConnectionAreLost) {
  const std::string name = Unique("lost");
  ASSERT_FALSE(spk::CreateChannel(name));
  NatsSubscriber sub(server().url(), name);
  spk::Stop();
  ASSERT_FALSE(spk::connection);
  // With no connection, the send still reports no error: the message is handed over and then
  // dropped.
  EXPECT_FALSE(spk::PackAndSend(spk::MessageHeader(7, "lost"), name));  // taken, then dropped
  // The send task takes this one only after it has dealt with the first. (This one may or
  // may not find the connection of the Start below: its publish comes after the hand-over.)
  EXPECT_FALSE(spk::PackAndSend(spk::MessageHeader(7, "maybe"), name));

  spk::StartURL(server().url());
  ASSERT_TRUE(spk::connection);
  ASSERT_FALSE(spk::PackAndSend(spk::MessageHeader(8, "kept"), name));
  std::vector<std::string> names;
  // The loop waits up to 5 s until "kept" has arrived, then only 200 ms for anything after it.
  while (auto got = sub.Next(names.empty() || names.back() != "kept" ? 5s : 200ms)) {
    spk::MessageHeader h;
    ASSERT_FALSE(spk::UnpackMessage(*got, h));
    names.push_back(h.MsgName);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "kept");
  // "lost" never arrives, while "maybe" may or may not, so only "lost" is counted.
  EXPECT_EQ(std::count(names.begin(), names.end(), "lost"), 0);
}

TEST_F(SpkLayer, SendersOnOneChannelAreServedOneAfterTheOther) {
  spk::StartURL(server().url());
  const std::string name = Unique("many");
  ASSERT_FALSE(spk::CreateChannel(name));
  NatsSubscriber sub(server().url(), name);
  // Four threads send 25 messages each. MsgType carries t*1000+i, so thread 2's message 7 is 2007
  // and decodes back to t=2, i=7.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(spk::PackAndSend(spk::MessageHeader(t * 1000 + i, "m"), name));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> last(kThreads, -1);
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto got = sub.Next(5s);
    ASSERT_TRUE(got.has_value()) << n;
    spk::MessageHeader h;
    ASSERT_FALSE(spk::UnpackMessage(*got, h));
    const int t = static_cast<int>(h.MsgType / 1000), i = static_cast<int>(h.MsgType % 1000);
    EXPECT_EQ(i, last[t] + 1);  // each sender's messages in its own order
    last[t] = i;
  }
  // Every PackAndSend has given back its hold on the channel by the time it returns.
  EXPECT_EQ(spk::SndCount(name), 0u);
}

TEST_F(SpkLayer, StopClosesAndStartConnectsAgain) {
  spk::StartURL(server().url());
  // Get hands out a shared handle that stays valid after the layer drops its own copy.
  auto held = spk::connection.Get();
  ASSERT_NE(held, nullptr);
  spk::Stop();
  EXPECT_FALSE(spk::connection);
  // A reader that still holds the old handle sees a closed connection, not freed memory.
  EXPECT_TRUE(natsConnection_IsClosed(held.get()));
  held.reset();
  spk::StartURL(server().url());
  EXPECT_TRUE(spk::connection);
}

// The notifier sends once as soon as it starts and then once every 300 ms. The check allows 250 ms
// for the second message to leave room for timing.
TEST_F(SpkLayer, NotifierSendsAtOnceAndThenEveryInterval) {
  spk::liveInterval = 300ms;
  NatsSubscriber sub(server().url(), "SystemLive");
  spk::StartURL(server().url());
  const auto t0 = std::chrono::steady_clock::now();
  auto first = sub.Next(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, kLive);
  auto second = sub.Next(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  spk::Stop();
  // After the current sleep the notifier ends: at most one more message.
  std::this_thread::sleep_for(400ms);
  while (sub.Next(1ms).has_value()) {
  }
  EXPECT_FALSE(sub.Next(700ms).has_value());
}

// Starting against a port with no server leaves no connection, and a retry task keeps trying. Once
// the server comes up on that port, the connection appears within about 10 s (1000 polls of 10 ms)
// and a liveness message follows.
TEST_F(SpkLayer, RetryTaskConnectsOnceAServerComesUp) {
  testsupport::NatsServer late;
  const int port = testsupport::FreeLoopbackPort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  spk::liveInterval = 200ms;
  spk::StartURL(url);
  EXPECT_FALSE(spk::connection);
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(spk::connection);

  std::string why;
  ASSERT_TRUE(late.StartOnPort(port, &why)) << why;
  NatsSubscriber sub(url, "SystemLive");
  ASSERT_TRUE(sub.ok());
  bool connected = false;
  for (int i = 0; i < 1000 && !connected; ++i) {
    connected = static_cast<bool>(spk::connection);
    if (!connected) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(connected);
  const auto got = sub.Next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kLive);
  spk::Stop();
}

// While silent, neither a failed nor a successful connect logs anything. When not silent, the
// failure logs at error level and the success at debug level.
TEST_F(SpkLayer, StartLogsOnlyWhenNotSilent) {
  LogCapture log;
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());

  spk::StartURL(nowhere);  // silent by default
  spk::StartURL(server().url());
  spk::Stop();
  EXPECT_EQ(log.text(), "");

  spk::silent = false;
  spk::StartURL(nowhere);
  spk::StartURL(server().url());
  spk::silent = true;
  spk::Stop();
  const std::string text = log.text();
  EXPECT_NE(text.find("level=error msg=\"Failed to connect to the nats server. Error = nats: no "
                      "servers available for connection\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=debug msg=\"Successfully connected to the nats server\""), std::string::npos) << text;
}

}  // namespace
