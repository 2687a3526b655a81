// The engine's spk layer against a real nats-server: connection settings, init and stop,
// liveness, packing, channels and their rings.
#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/nats_peer.h"
#include "tavrell_test_support.h"

namespace tavrelltest {
namespace {

using testsupport::NatsSubscriber;
using testsupport::TempDir;

// The liveness message as the controller's twin sends it, byte for byte.
const std::string kLiveMessage = std::string("\x82\xa7msgType\x02\xa7msgName\xb1Live Notification", 36);

std::string text_of(const spk::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class SpkLayer : public TavrellTest {};

TEST_F(SpkLayer, ConnectionSettingsFromNatsJson) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* url;
  };
  const Case cases[] = {
      {"no file", nullptr, "nats://0.0.0.0:4222"},
      {"string host, number port", R"({"host": "10.0.0.1", "port": 5222})", "nats://10.0.0.1:5222"},
      {"no port key", R"({"host": "10.0.0.1"})", "nats://10.0.0.1:4222"},
      {"no host key", R"({"port": 5222})", "nats://0.0.0.0:5222"},
      // A port written as a JSON string gives its digits, not the quotes.
      {"string port", R"({"host": "h", "port": "4333"})", "nats://h:4333"},
      {"number host", R"({"host": 17, "port": 1})", "nats://17:1"},
      {"not an object", R"([1, 2])", "nats://0.0.0.0:4222"},
      {"other keys only", R"({"Host": "x", "PORT": 1})", "nats://0.0.0.0:4222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content != nullptr) testsupport::WriteFile(dir.file("nats.json"), c.content);
    engine_control::set_out_directory(dir.path() + "/");
    EXPECT_EQ(spk::nats_url(), c.url);
    // The out directory is joined with one "/" whether or not its text ends with one.
    engine_control::set_out_directory(dir.path());
    EXPECT_EQ(spk::get_json_config_path(), dir.path() + "/nats.json");
    EXPECT_EQ(spk::nats_url(), c.url);
  }
}

TEST_F(SpkLayer, NatsJsonThatDoesNotParseFailsInitEvenWithAUrl) {
  TempDir dir;
  testsupport::WriteFile(dir.file("nats.json"), "{\"host\": ");
  engine_control::set_out_directory(dir.path() + "/");
  EXPECT_THROW(spk::nats_url(), nlohmann::json::parse_error);
  EXPECT_THROW(spk::init(server().url()), nlohmann::json::parse_error);
  EXPECT_FALSE(spk::is_nats_available());
}

TEST_F(SpkLayer, InitConnectsOnceAndStopDisconnects) {
  TempDir dir;
  point_at_server(dir);
  EXPECT_FALSE(spk::is_nats_available());
  EXPECT_FALSE(spk::send(bytes_of("x"), "anything"));
  ASSERT_TRUE(spk::init());  // the URL of nats.json
  EXPECT_TRUE(spk::is_nats_available());
  EXPECT_FALSE(spk::init(server().url())) << "a second init changes nothing";
  EXPECT_TRUE(spk::is_nats_available());
  spk::stop();
  EXPECT_FALSE(spk::is_nats_available());
  spk::stop();  // twice is harmless
  // An explicit URL is used as it is; nats.json only has to parse.
  engine_control::set_out_directory(dir.path() + "/missing/");
  EXPECT_TRUE(spk::init(server().url()));
}

TEST_F(SpkLayer, InitFailsWhereNoServerAnswers) {
  const int closed_port = testsupport::FreeLoopbackPort();
  EXPECT_FALSE(spk::init("nats://127.0.0.1:" + std::to_string(closed_port)));
  EXPECT_FALSE(spk::is_nats_available());
  EXPECT_EQ(spk::connect("nats://127.0.0.1:" + std::to_string(closed_port)), nullptr);
}

TEST_F(SpkLayer, SendReportsWhatBecameOfThePublish) {
  ASSERT_TRUE(spk::init(server().url()));
  NatsSubscriber sub(server().url(), "spk.send");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(spk::send(bytes_of("payload"), "spk.send"));
  EXPECT_EQ(sub.Next(5s), "payload");
  EXPECT_EQ(sub.last_reply(), "");
  // No message can be made without a subject; the server refuses more than its payload limit.
  EXPECT_FALSE(spk::send(bytes_of("x"), ""));
  EXPECT_FALSE(spk::send(spk::Bytes(2 << 20, 'x'), "spk.send"));
}

// The first liveness message leaves at once, the next 5 s later; a stop and init in between
// leave one notifier, not two.
TEST_F(SpkLayer, LivenessAtOnceThenEveryFiveSecondsAndOneNotifierAfterARestart) {
  using Clock = std::chrono::steady_clock;
  NatsSubscriber live(server().url(), "SystemLive");
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(spk::init(server().url()));
  EXPECT_EQ(live.Next(5s), kLiveMessage);
  spk::stop();
  // The period is measured from before the init: a loaded machine can only make a message
  // arrive later than it was due, never earlier, so the second one comes 5 s after this at the
  // soonest whatever held up the first.
  const auto restarted = Clock::now();
  ASSERT_TRUE(spk::init(server().url()));
  ASSERT_EQ(live.Next(5s), kLiveMessage);
  EXPECT_LT(Clock::now() - restarted, 5s) << "the first message leaves at once, not after a pause";
  // The restarted notifier's second message only. A second notifier would send at about the
  // same moment, so listening 1.5 s past it is enough; 8 s past the first message leaves a
  // loaded machine room.
  std::vector<Clock::duration> more;
  auto until = Clock::now() + 8s;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    if (live.Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms)) {
      const auto at = Clock::now();
      more.push_back(at - restarted);
      until = std::min(until, at + 1500ms);
    }
  }
  ASSERT_EQ(more.size(), 1u) << "one notifier, not two";
  EXPECT_GE(more[0], 5s) << "the pause between two messages is 5 s, not shorter";
}

TEST_F(SpkLayer, PackWritesTheShortestForms) {
  struct Case {
    int32_t type;
    std::string name;
    std::string bytes;
  };
  const std::string n40(40, 'n'), n300(300, 'n');
  const Case cases[] = {
      {2, "Live Notification", kLiveMessage},
      // A positive type above 127 takes its shortest form, the unsigned one.
      {209, "", std::string("\x82\xa7msgType\xcc\xd1\xa7msgName\xa0", 20)},
      {-1, "", std::string("\x82\xa7msgType\xff\xa7msgName\xa0", 19)},
      {-200, "", std::string("\x82\xa7msgType\xd1\xff\x38\xa7msgName\xa0", 21)},
      // 32 to 255 bytes of text are str8, which the controller's twin never writes.
      {0, n40, std::string("\x82\xa7msgType\x00\xa7msgName\xd9\x28", 20) + n40},
      {0, n300, std::string("\x82\xa7msgType\x00\xa7msgName\xda\x01\x2c", 21) + n300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    spk::Message message;
    message.msgType = c.type;
    message.msgName = c.name;
    EXPECT_EQ(text_of(spk::pack(message)), c.bytes);
  }
  EXPECT_EQ(text_of(spk::pack(spk::LiveMessage())), kLiveMessage);
}

TEST_F(SpkLayer, MessagesAndResponsesPrint) {
  spk::Response response;
  response.msgType = 3;
  response.msgName = "Probe";
  std::ostringstream plain, failed;
  plain << response;
  EXPECT_EQ(plain.str(), "{3 Probe}");
  response.error = "failed";
  failed << response;
  EXPECT_EQ(failed.str(), "{{3 Probe}error: failed}");
}

TEST_F(SpkLayer, RegistryEntriesAreMadeOnceAndCountTheirUsers) {
  EXPECT_EQ(Registry::get_rcv_channel("spk.unknown"), nullptr);
  EXPECT_EQ(Registry::get_snd_channel("spk.unknown"), nullptr);
  {
    std::lock_guard lock(Registry::m_channel_lock);
    EXPECT_EQ(Registry::m_channels.count("spk.unknown"), 0u) << "no entry made by a look-up";
  }
  const std::string name = unique_name("spk.users");
  auto first = Registry::create(name, 3);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<spk::BufferedChannel<spk::Bytes>*>(first.get()), nullptr);
  EXPECT_EQ(Registry::create(name, 0), nullptr);
  auto unbuffered = Registry::create(unique_name("spk.users.rendezvous"), 0);
  EXPECT_NE(dynamic_cast<spk::UnbufferedChannel<spk::Bytes>*>(unbuffered.get()), nullptr);

  auto rcv1 = Registry::get_rcv_channel(name);
  auto rcv2 = Registry::get_rcv_channel(name);
  EXPECT_EQ(rcv1, rcv2);
  EXPECT_NE(rcv1, first) << "the receive ring is separate from the entry's channel";
  std::lock_guard lock(Registry::m_channel_lock);
  const auto& info = Registry::m_channels.at(name);
  EXPECT_EQ(info.channel, first);
  EXPECT_EQ(info.rcv_users, 2u);
  EXPECT_TRUE(info.rcv_started);
  EXPECT_EQ(info.subscription, nullptr) << "not connected: nothing subscribed yet";
}

// Six messages while nobody receives: five wait in the ring, the sixth behind them (never on the
// client library's delivery thread), and all leave in order, once.
TEST_F(SpkLayer, SixMessagesIntoAReceiveRingLeaveInOrder) {
  ASSERT_TRUE(spk::init(server().url()));
  const std::string name = unique_name("spk.six");
  ASSERT_NE(Registry::create(name, 0), nullptr);
  auto ring = Registry::get_rcv_channel(name);
  Registry::get_rcv_channel(name);  // a second user makes no second subscription
  // The server handles one connection's commands in order: once a message published over the
  // process's connection comes back, its subscription is in place for other publishers too.
  ASSERT_TRUE(spk::send(bytes_of("m0"), name));
  ASSERT_TRUE(receive_until(ring, "m0", 5s));
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server().url().c_str()), NATS_OK);
  for (int i = 1; i <= 6; ++i) {
    const std::string payload = "m" + std::to_string(i);
    natsConnection_Publish(nc, name.c_str(), payload.data(), static_cast<int>(payload.size()));
  }
  ASSERT_EQ(natsConnection_FlushTimeout(nc, 5000), NATS_OK);
  // One more message on another subject arrives on a library thread although the ring is full.
  NatsSubscriber other(server().url(), "spk.other");
  natsConnection_PublishString(nc, "spk.other", "free");
  EXPECT_EQ(other.Next(5s), "free");
  natsConnection_Destroy(nc);

  // In order: a message missing or out of place fails here instead of leaving rcv waiting.
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(receive_until(ring, "m" + std::to_string(i), 5s)) << i;
  // Nothing more: a seventh would be a duplicate of a second subscription.
  std::atomic<bool> got{false};
  std::thread late([&] {
    spk::Bytes extra;
    ring->rcv(extra);
    got = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got);
  // Let the waiting receiver go.
  auto sender = std::dynamic_pointer_cast<spk::BufferedChannel<spk::Bytes>>(ring);
  ASSERT_NE(sender, nullptr);
  sender->snd(bytes_of("release"));
  late.join();
}

// A receive ring made before the connection, or kept across a stop, is subscribed by init.
TEST_F(SpkLayer, ReceiveRingsAreSubscribedByEveryInit) {
  const std::string name = unique_name("spk.early");
  ASSERT_NE(Registry::create(name, 0), nullptr);
  auto ring = Registry::get_rcv_channel(name);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(spk::init(server().url()));
    ASSERT_TRUE(receive_subscribed(name));
    const std::string payload = "round" + std::to_string(round);
    RepeatingPublisher publisher(server().url(), name, payload);
    EXPECT_TRUE(receive_until(ring, payload, 5s));
    spk::stop();
    EXPECT_FALSE(receive_subscribed(name));
  }
}

TEST_F(SpkLayer, SendRingsPublishUntilTheStopMessage) {
  ASSERT_TRUE(spk::init(server().url()));
  const std::string name = unique_name("spk.out");
  ASSERT_NE(Registry::create(name, 0), nullptr);
  auto out = Registry::get_snd_channel(name);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Registry::get_snd_channel(name), out);
  NatsSubscriber sub(server().url(), name);
  ASSERT_TRUE(sub.ok());
  out->snd(bytes_of("first"));
  EXPECT_EQ(sub.Next(5s), "first");
  // Eleven bytes that begin with the stop message are an ordinary message.
  out->snd(bytes_of("0-0-0-0-0-0"));
  EXPECT_EQ(sub.Next(5s), "0-0-0-0-0-0");
  out->snd(bytes_of("0-0-0-0-0-"));
  out->snd(bytes_of("after the stop"));
  EXPECT_FALSE(sub.Next(300ms).has_value());
  {
    std::lock_guard lock(Registry::m_channel_lock);
    EXPECT_EQ(Registry::m_channels.at(name).snd_users, 2u);
  }
}

TEST_F(SpkLayer, RendezvousHandsOverOneMessageAtATime) {
  auto channel = Registry::create(unique_name("spk.rendezvous"), 0);
  ASSERT_NE(channel, nullptr);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    channel->snd(bytes_of("one"));
    sent = true;
    channel->snd(bytes_of("two"));
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent) << "a sender waits for its receiver";
  spk::Bytes got;
  channel->rcv(got);
  EXPECT_EQ(text_of(got), "one");
  channel->rcv(got);
  EXPECT_EQ(text_of(got), "two");
  sender.join();
}

// A receiver that lags behind a flood frees one place at a time, so accepted and dropped messages
// alternate: the whole run of drops gives one warning as it begins and one with its count once
// the receiver has caught up; a later run is logged again.
TEST_F(SpkLayer, ReceiveBacklogIsBoundedAndCountsDrops) {
  using Ring = spk::ReceiveChannel<spk::Bytes>;
  const std::string full = "spk: a receive channel is full; dropping messages until its receiver catches up";
  auto caught_up = [](int dropped) {
    return "spk: a receive channel caught up with its messages; " + std::to_string(dropped) +
           " were dropped while it was full";
  };
  Ring ring;
  const size_t total = Ring::kCapacity + Ring::kMaxBacklogMessages;
  for (size_t i = 0; i < total; ++i) ASSERT_TRUE(ring.offer(bytes_of(std::to_string(i))));
  EXPECT_FALSE(ring.offer(bytes_of("dropped")));
  EXPECT_EQ(ring.dropped(), 1u);
  EXPECT_EQ(count_logged(3, full), 1);
  spk::Bytes got;
  ring.rcv(got);
  EXPECT_EQ(text_of(got), "0");
  EXPECT_TRUE(ring.offer(bytes_of("fits again")));
  const int kLagging = 1000;
  for (int i = 0; i < kLagging; ++i) {
    ASSERT_FALSE(ring.offer(bytes_of("dropped")));
    ring.rcv(got);
    ASSERT_EQ(text_of(got), std::to_string(i + 1));
    ASSERT_TRUE(ring.offer(bytes_of("late " + std::to_string(i))));
  }
  EXPECT_EQ(ring.dropped(), 1u + kLagging);
  EXPECT_EQ(count_logged(3, full), 1) << "one warning for the whole run";
  EXPECT_EQ(count_logged(3, caught_up(1 + kLagging)), 0) << "the receiver has not caught up yet";
  // Everything that was taken leaves in order, once.
  for (size_t i = kLagging + 1; i < total; ++i) {
    ring.rcv(got);
    ASSERT_EQ(text_of(got), std::to_string(i));
  }
  ring.rcv(got);
  EXPECT_EQ(text_of(got), "fits again");
  for (int i = 0; i < kLagging; ++i) {
    ring.rcv(got);
    ASSERT_EQ(text_of(got), "late " + std::to_string(i));
  }
  EXPECT_EQ(count_logged(3, caught_up(1 + kLagging)), 1);

  for (size_t i = 0; i < total; ++i) ASSERT_TRUE(ring.offer(bytes_of("again")));
  EXPECT_FALSE(ring.offer(bytes_of("dropped")));
  EXPECT_EQ(count_logged(3, full), 2) << "a new run";
  for (size_t i = 0; i < total; ++i) ring.rcv(got);
  EXPECT_EQ(count_logged(3, caught_up(1)), 1);
}

}  // namespace
}  // namespace tavrelltest
