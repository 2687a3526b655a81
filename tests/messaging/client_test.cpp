// The request client and the event manager against a real NATS server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "events.pb.h"
#include "messaging/client.h"
#include "messaging/manager.h"
#include "requests.pb.h"
#include "support/log_capture.h"
#include "support/nats_peer.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::NatsResponder;
using testsupport::NatsSubscriber;

class Client : public testsupport::NatsServerTest {
 protected:
  void SetUp() override {
    NatsServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto r = messaging::NewNatsClient(server().url());
    ASSERT_FALSE(r.err) << r.err.text();
    client = std::move(r.client);
  }
  std::unique_ptr<messaging::NatsClient> client;
};

// Makes sure the server has the client's subscriptions before others publish.
void Flush(messaging::Client& c) {
  ASSERT_EQ(natsConnection_FlushTimeout(static_cast<messaging::NatsClient&>(c).Connection, 5000), NATS_OK);
}

std::string SessionReply(const std::string& id) {
  requests::SessionIdResponseMessage m;
  m.set_session_id(id);
  return m.SerializeAsString();
}

// Nothing listens on a port taken from FreeLoopbackPort, so the connect fails at once; no client
// may come back, and the error text is the NATS library's own.
TEST(ClientConnect, NoServerListening) {
  const int port = testsupport::FreeLoopbackPort();
  auto r = messaging::NewNatsClient("nats://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.client, nullptr);
  EXPECT_EQ(r.err.text(), "nats: no servers available for connection");
}

// The responder records the request type it parsed, so this test checks both directions: the
// request goes out encoded, and the reply is decoded into resp, replacing the preset "old".
TEST_F(Client, RequestDecodesTheReply) {
  std::atomic<int> seen_type{-1};
  NatsResponder responder(server().url(), "SESSION_ID_CMD", [&](const std::string& req) {
    requests::SessionIdRequestMessage m;
    // If the request does not parse, seen_type stays -1 and the last check fails.
    if (m.ParseFromString(req)) seen_type = m.base().request_type();
    return std::optional<std::string>(SessionReply("abc-123"));
  });
  ASSERT_TRUE(responder.ok());
  requests::SessionIdRequestMessage req;
  req.mutable_base()->set_request_type(requests::SESSION_ID_CMD);
  requests::SessionIdResponseMessage resp;
  resp.set_session_id("old");
  ASSERT_FALSE(client->Request(messaging::SubjectName(requests::SESSION_ID_CMD), req, resp));
  EXPECT_EQ(resp.session_id(), "abc-123");
  EXPECT_EQ(seen_type, requests::SESSION_ID_CMD);
  // ServiceURL keeps the URL the client was created with.
  EXPECT_EQ(static_cast<messaging::NatsClient*>(client.get())->ServiceURL, server().url());
}

// Two replies in turn, an empty payload and a serialized ErrorResponseMessage; each must decode as
// a MetadataResponseMessage without error.
TEST_F(Client, EmptyAndErrorRepliesDecodeAsAnyResponse) {
  requests::ErrorResponseMessage error_reply;
  error_reply.mutable_base()->set_request_type(requests::ERROR);
  error_reply.mutable_base()->set_error_text("engine says no");
  for (const std::string& reply : {std::string(), error_reply.SerializeAsString()}) {
    // A fresh responder for each reply; it is destroyed at the end of the iteration, before the
    // next one subscribes.
    NatsResponder responder(server().url(), "METADATA_CMD",
                            [&](const std::string&) { return std::optional<std::string>(reply); });
    requests::MetadataResponseMessage resp;
    // Pre-filling metadata makes the has_metadata check below show that resp was replaced rather
    // than merged into.
    resp.mutable_metadata()->set_report("{}");
    ASSERT_FALSE(client->RequestWithTimeout("METADATA_CMD", requests::MetadataRequestMessage(), resp, 5s));
    EXPECT_FALSE(resp.has_metadata());
  }
}

// A payload that is not protobuf must give exactly kProtoDecodeError, and the log line must carry
// the error level, the message and the raw payload text.
TEST_F(Client, UndecodableReplyIsLoggedAndFails) {
  NatsResponder responder(server().url(), "METADATA_CMD",
                          [](const std::string&) { return std::optional<std::string>("\xff\xffnot protobuf"); });
  LogCapture log;
  requests::MetadataResponseMessage resp;
  utils::Error err = client->Request("METADATA_CMD", requests::MetadataRequestMessage(), resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), messaging::kProtoDecodeError);
  const std::string text = log.text();
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to unpack response message: "), std::string::npos) << text;
  EXPECT_NE(text.find("not protobuf"), std::string::npos) << text;
}

// Nothing subscribes to IS_RUNNING, so the server reports no responders straight away; the 5 s
// bound leaves slack yet stays well under the 10 s time-out.
TEST_F(Client, NoRespondersFailsAtOnce) {
  requests::IsRunningCmdResponseMessage resp;
  const auto t0 = std::chrono::steady_clock::now();
  utils::Error err = client->RequestWithTimeout("IS_RUNNING", requests::IsRunningCmdMessage(), resp, 10s);
  EXPECT_EQ(err.text(), "nats: no responders available for request");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // far below the time-out
}

TEST_F(Client, SilentResponderTimesOut) {
  // An empty optional means the responder never answers, so the request runs out its 300 ms.
  NatsResponder responder(server().url(), "IS_RUNNING",
                          [](const std::string&) { return std::optional<std::string>(); });
  requests::IsRunningCmdResponseMessage resp;
  utils::Error err = client->RequestWithTimeout("IS_RUNNING", requests::IsRunningCmdMessage(), resp, 300ms);
  EXPECT_EQ(err.text(), "nats: timeout");
}

// A plain subscriber receives the raw payload, and an empty last_reply shows that Send published
// without asking for an answer.
TEST_F(Client, SendPublishesWithoutReplySubject) {
  NatsSubscriber sub(server().url(), "STOP_CMD");
  requests::StopCmdMessage stop;
  stop.mutable_base()->set_request_type(requests::STOP_CMD);
  ASSERT_FALSE(client->Send("STOP_CMD", stop));
  const auto got = sub.Next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, stop.SerializeAsString());
  EXPECT_EQ(sub.last_reply(), "");
}

TEST_F(Client, ClosedClientReportsItsFailures) {
  NatsSubscriber sub(server().url(), "STOP_CMD");
  // Data sent just before Close still reaches the server.
  ASSERT_FALSE(client->Send("STOP_CMD", requests::StopCmdMessage()));
  client->Close();
  EXPECT_TRUE(sub.Next(5s).has_value());

  LogCapture log;
  // After Close, Send must both return and log the closed-connection error.
  utils::Error err = client->Send("STOP_CMD", requests::StopCmdMessage());
  EXPECT_EQ(err.text(), "nats: connection closed");
  EXPECT_NE(log.text().find("Failed to send request: nats: connection closed"), std::string::npos) << log.text();

  requests::SessionIdResponseMessage resp;
  EXPECT_EQ(client->Request("SESSION_ID_CMD", requests::SessionIdRequestMessage(), resp).text(),
            "nats: connection closed");
  client->Close();  // twice is harmless
}

TEST_F(Client, ReconnectsAfterTheServerComesBack) {
  const int port = server().port();
  // The server restarts on the same port, so the client's own reconnect attempts find it again;
  // the responder then subscribes on the new server.
  server().Stop();
  std::string why;
  ASSERT_TRUE(server().StartOnPort(port, &why)) << why;
  NatsResponder responder(server().url(), "SESSION_ID_CMD",
                          [](const std::string&) { return std::optional<std::string>(SessionReply("back")); });
  requests::SessionIdResponseMessage resp;
  utils::Error err;
  // The client reconnects on its own (2 s between attempts); meanwhile requests fail.
  for (int i = 0; i < 20; ++i) {
    // Up to 20 tries, each taking at most 1 s plus a 200 ms pause, so the wait is bounded near 24
    // s and covers several 2 s reconnect intervals.
    err = client->RequestWithTimeout("SESSION_ID_CMD", requests::SessionIdRequestMessage(), resp, 1s);
    if (!err) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(resp.session_id(), "back");
}

// ---- event manager --------------------------------------------------------------------------

class OtherClient : public messaging::Client {
 public:
  // A Client that is not a NatsClient, whose every call succeeds and does nothing; only the
  // static_assert below uses it.
  void Close() override {}
  utils::Error Request(const std::string&, const google::protobuf::MessageLite&,
                       google::protobuf::MessageLite&) override {
    return {};
  }
  utils::Error RequestWithTimeout(const std::string&, const google::protobuf::MessageLite&,
                                  google::protobuf::MessageLite&, std::chrono::milliseconds) override {
    return {};
  }
  utils::Error Send(const std::string&, const google::protobuf::MessageLite&) override { return {}; }
};

// Only a NATS client will do: another kind of client is refused when the caller is compiled.
TEST(EventManager, OnlyANatsClientWillDo) {
  // Both checks run at compile time: NewManager accepts a NatsClient& and has no overload that
  // takes another Client subclass, so the test body does nothing at run time.
  static_assert(!std::is_invocable_v<decltype(&messaging::NewManager), OtherClient&>);
  static_assert(std::is_invocable_v<decltype(&messaging::NewManager), messaging::NatsClient&>);
}

// Mailbox is a locked FIFO that hands values from delivery threads to the test thread: Put wakes
// every waiter, and Take returns the oldest item, or nullopt once the timeout passes with the
// queue still empty.
template <class T>
class Mailbox {
 public:
  void Put(T v) {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::optional<T> Take(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate form handles spurious wake-ups, and it also returns at once for items put
    // before the wait began.
    if (!cv_.wait_for(l, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.erase(items_.begin());
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

TEST_F(Client, SubscribeHandsEachMessageToItsHandler) {
  // Each delivered LogEvent is decoded, and its subject, reply topic, text and level go to the
  // mailbox for the test thread to check.
  auto m = messaging::NewManager(*client);
  ASSERT_FALSE(m.err);
  struct Got {
    std::string subject, reply, text, level;
  };
  Mailbox<Got> box;
  ASSERT_FALSE(m.manager->Subscribe("knarvel.log", [&](messaging::Data& d) {
    events::LogEvent ev;
    // Presetting "stale" shows whether decoding replaces the text: the empty payload later must
    // leave "" behind.
    ev.set_text("stale");
    if (utils::Error err = d.UnmarshalProto(ev)) return err;
    box.Put({d.Subject(), d.ReplyTopic(), ev.text(), ev.log_level()});
    return utils::Error();
  }));
  // Without the flush, the publish below could reach the server before the subscription does, and
  // the message would be lost.
  Flush(*client);
  events::LogEvent ev;
  ev.set_log_level("I");
  ev.set_signature("sig");
  ev.set_text("hello");
  ASSERT_TRUE(testsupport::NatsPublish(server().url(), "knarvel.log", ev.SerializeAsString()));
  auto got = box.Take(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->subject, "knarvel.log");
  EXPECT_EQ(got->reply, "");
  EXPECT_EQ(got->text, "hello");
  EXPECT_EQ(got->level, "I");

  // A request's reply subject is visible; an empty payload decodes to defaults.
  std::thread requester([&] {
    // A second client sends a request to the subject. The handler sends no reply, so that request
    // simply times out after 300 ms.
    auto r = messaging::NewNatsClient(server().url());
    if (r.err) return;  // nothing arrives, and the check below fails
    requests::IsRunningCmdResponseMessage resp;
    (void)r.client->RequestWithTimeout("knarvel.log", requests::IsRunningCmdMessage(), resp, 300ms);
  });
  got = box.Take(5s);
  // Joining after Take lets the requester finish its 300 ms wait before the thread object is
  // destroyed.
  requester.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->reply.empty());
  EXPECT_EQ(got->text, "");
}

TEST_F(Client, HandlerErrorsAreLoggedAndDeliveryGoesOn) {
  // The handler records "bad" or "ok" and then returns the decode error, so the test can check
  // both that the error is logged and that the next message is still delivered.
  auto m = messaging::NewManager(*client);
  Mailbox<std::string> box;
  ASSERT_FALSE(m.manager->Subscribe("runtime.ready", [&](messaging::Data& d) {
    events::ReadyEvent ready;
    utils::Error err = d.UnmarshalProto(ready);
    box.Put(err ? "bad" : "ok");
    return err;
  }));
  Flush(*client);
  LogCapture log;
  // A lone 0xff byte does not decode as a ReadyEvent, so this first message yields "bad".
  ASSERT_TRUE(testsupport::NatsPublish(server().url(), "runtime.ready", "\xff"));
  ASSERT_TRUE(testsupport::NatsPublish(server().url(), "runtime.ready", events::ReadyEvent().SerializeAsString()));
  // This Take order relies on one subscription delivering its messages in the order they were
  // published.
  EXPECT_EQ(box.Take(5s).value_or("none"), "bad");
  EXPECT_EQ(box.Take(5s).value_or("none"), "ok");
  EXPECT_NE(log.text().find("Subscription handling error: " + std::string(messaging::kProtoDecodeError)),
            std::string::npos)
      << log.text();
}

TEST_F(Client, EachSubscriptionHasItsOwnDeliveryThread) {
  // If the subscriptions shared one delivery thread, b's handler could not start while a's blocks,
  // and c would never be served; both futures must become ready while neither handler has
  // returned.
  auto m = messaging::NewManager(*client);
  // a and b block on each other: a waits for b's message to be handled, b waits on a.
  std::promise<void> a_in, b_in, release;
  // A shared_future is copied into each handler, so every handler can wait on the release signal
  // on its own.
  std::shared_future<void> released = release.get_future().share();
  Mailbox<std::string> box;
  // Each handler holds its own reference to the release signal: a handler may still be
  // leaving wait() when the test's locals are gone.
  ASSERT_FALSE(m.manager->Subscribe("sub.a", [&a_in, released](messaging::Data&) {
    a_in.set_value();
    released.wait();
    return utils::Error();
  }));
  ASSERT_FALSE(m.manager->Subscribe("sub.b", [&b_in, released](messaging::Data&) {
    b_in.set_value();
    released.wait();
    return utils::Error();
  }));
  ASSERT_FALSE(m.manager->Subscribe("sub.c", [&](messaging::Data& d) {
    box.Put(d.Subject());
    return utils::Error();
  }));
  Flush(*client);
  ASSERT_TRUE(testsupport::NatsPublish(server().url(), "sub.a", "1"));
  ASSERT_TRUE(testsupport::NatsPublish(server().url(), "sub.b", "1"));
  // Both blocking handlers run at once, and a third subscription is still served.
  EXPECT_EQ(a_in.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b_in.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(testsupport::NatsPublish(server().url(), "sub.c", "1"));
  EXPECT_EQ(box.Take(5s).value_or("none"), "sub.c");
  // Releasing first lets the blocked handlers return before Close.
  release.set_value();
  client->Close();
}

TEST_F(Client, PublishWritesSpkMessagesAndDataUnmarshalsThem) {
  // Publish packs an spk message. A raw subscriber must see exactly the bytes PackMessage gives,
  // and the handler must decode the same payload both as a header and as an untyped map of two
  // fields.
  auto m = messaging::NewManager(*client);
  Mailbox<std::string> box;
  ASSERT_FALSE(m.manager->Subscribe("spk.subject", [&](messaging::Data& d) {
    spk::MessageHeader h;
    if (utils::Error err = d.Unmarshal(h)) return err;
    spk::UntypedMessage u;
    if (utils::Error err = d.Unmarshal(u)) return err;
    box.Put(h.MsgName + "/" + std::to_string(h.MsgType) + "/" + std::to_string(u.fields.size()));
    return utils::Error();
  }));
  Flush(*client);
  NatsSubscriber raw(server().url(), "spk.subject");
  ASSERT_FALSE(m.manager->Publish("spk.subject", spk::LiveMessage()));
  EXPECT_EQ(raw.Next(5s).value_or(""), spk::PackMessage(spk::LiveMessage()).bytes);
  EXPECT_EQ(box.Take(5s).value_or("none"), "Live Notification/2/2");
}

}  // namespace
