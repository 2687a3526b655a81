// The request server against a real nats-server, with a plain nats.c requester and the schema
// decoded by protobuf.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "requests.pb.h"
#include "sdk/exceptions.h"
#include "support/nats_peer.h"
#include "tavrell/nats_subscriber.h"
#include "tavrell_test_support.h"

namespace tavrelltest {
namespace {

using spk::NATSSubscriber;
using ::testing::HasSubstr;

// Each test gets its own nats.c connection, requester_, to the test server, apart from the process
// connection that spk::init opens. Tests that expect replies call spk::init first.
class RequestServer : public TavrellTest {
 protected:
  void SetUp() override {
    TavrellTest::SetUp();
    // When the base setup skipped or failed, no connection is attempted and requester_ stays null.
    if (IsSkipped() || HasFailure()) return;
    ASSERT_EQ(natsConnection_ConnectTo(&requester_, server().url().c_str()), NATS_OK);
  }
  void TearDown() override {
    // Destroyed before the base TearDown, the reverse of the order in SetUp.
    natsConnection_Destroy(requester_);
    TavrellTest::TearDown();
  }

  // The reply's bytes, or none when nothing came in time.
  std::optional<std::string> request(const std::string& subject, const std::string& payload,
                                     std::chrono::milliseconds timeout = 5s) {
    // natsConnection_Request publishes and waits up to timeout for one reply. Any status other
    // than NATS_OK, a timeout included, gives nullopt.
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, requester_, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                               timeout.count()) != NATS_OK) {
      return std::nullopt;
    }
    // The bytes are copied out before natsMsg_Destroy frees the message that holds them.
    std::string bytes(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return bytes;
  }

  natsConnection* requester_ = nullptr;
};

// Handler that appends suffix to the request's bytes and hands them back as the reply: "ping" with
// " one" gives "ping one". Suffix is captured by value, so the handler outlives the argument.
NATSSubscriber::Handler echo(const std::string& suffix) {
  return [suffix](spk::Bytes&& request) {
    request.insert(request.end(), suffix.begin(), suffix.end());
    return std::move(request);
  };
}

TEST_F(RequestServer, AnswersEachSubjectWithItsHandler) {
  // The subscriber sends its replies over the process connection, so without this init they are
  // lost, as a later test shows.
  ASSERT_TRUE(spk::init(server().url()));
  NATSSubscriber subscriber(server().url());
  subscriber.subscribe("srv.one", echo(" one"));
  subscriber.subscribe("srv.two", echo(" two"));
  EXPECT_EQ(request("srv.one", "ping"), "ping one");
  EXPECT_EQ(request("srv.two", "ping"), "ping two");
}

TEST_F(RequestServer, ARuntimeErrorBecomesAnErrorResponse) {
  ASSERT_TRUE(spk::init(server().url()));
  NATSSubscriber subscriber(server().url());
  // A RuntimeErrorException from a handler is answered with an ErrorResponseMessage that carries
  // its text.
  subscriber.subscribe("srv.bad", [](spk::Bytes&&) -> spk::Bytes { throw RuntimeErrorException("bad request"); });
  std::optional<std::string> reply = request("srv.bad", "");
  ASSERT_TRUE(reply.has_value());
  requests::ErrorResponseMessage error;
  ASSERT_TRUE(error.ParseFromString(*reply));
  EXPECT_EQ(error.base().request_type(), requests::ERROR);
  EXPECT_EQ(error.base().error_text(), "bad request");
  // It decodes as any response message, with the other fields at their defaults.
  requests::SessionIdResponseMessage as_session;
  ASSERT_TRUE(as_session.ParseFromString(*reply));
  EXPECT_EQ(as_session.session_id(), "");
  // Exactly one entry at level 4 carries the prefixed text.
  EXPECT_EQ(count_logged(4, "NATSSubscriber: Error: bad request"), 1);
}

TEST_F(RequestServer, ARequestWithoutAHandlerGetsTheNoHandlerError) {
  ASSERT_TRUE(spk::init(server().url()));
  NATSSubscriber subscriber(server().url());
  const std::string text = "NATS Subscriber: no matching handler for \"srv.none\"";
  try {
    // An unknown subject makes resolve_handler throw, and the exact text is checked.
    subscriber.resolve_handler("srv.none", nullptr);
    ADD_FAILURE() << "resolved";
  } catch (const RuntimeErrorException& e) {
    EXPECT_EQ(e.what(), text);
  }
  testsupport::NatsSubscriber inbox(server().url(), "srv.inbox");
  natsMsg* message = nullptr;
  // A hand-made message whose reply subject is srv.inbox. handle_subscription gets no connection,
  // yet the reply still reaches the inbox.
  ASSERT_EQ(natsMsg_Create(&message, "srv.none", "srv.inbox", "x", 1), NATS_OK);
  subscriber.handle_subscription(nullptr, message);
  std::optional<std::string> reply = inbox.Next(5s);
  ASSERT_TRUE(reply.has_value());
  requests::ErrorResponseMessage error;
  ASSERT_TRUE(error.ParseFromString(*reply));
  EXPECT_EQ(error.base().request_type(), requests::ERROR);
  EXPECT_EQ(error.base().error_text(), text);
  // Two level-4 entries carry the text, and exactly one of them has the "NATSSubscriber: Error: "
  // prefix.
  EXPECT_EQ(count_logged(4, text), 2);
  EXPECT_EQ(count_logged(4, "NATSSubscriber: Error: " + text), 1);
}

TEST_F(RequestServer, OtherExceptionsGoToTheEngineUnanswered) {
  ASSERT_TRUE(spk::init(server().url()));
  NATSSubscriber subscriber(server().url());
  // std::out_of_range is not a RuntimeErrorException, so no reply is sent. The 300 ms timeout
  // keeps the wait short, and the exception reaches engine_control::signalled_tasks with the
  // method's name as prefix.
  subscriber.subscribe("srv.boom", [](spk::Bytes&&) -> spk::Bytes { throw std::out_of_range("boom"); });
  EXPECT_FALSE(request("srv.boom", "", 300ms).has_value());
  // The handler may run after the requester gave up, on a loaded machine.
  EXPECT_TRUE(wait_for([] { return !engine_control::signalled_tasks().empty(); }, 5s));
  EXPECT_EQ(engine_control::signalled_tasks(), std::vector<std::string>{"NATSSubscriber::handle_subscription: boom"});
}

TEST_F(RequestServer, ARequestWithoutReplySubjectRunsItsHandlerAndIsNotAnswered) {
  ASSERT_TRUE(spk::init(server().url()));
  NATSSubscriber subscriber(server().url());
  std::atomic<int> handled{0};
  subscriber.subscribe("srv.oneway", [&](spk::Bytes&& request) {
    ++handled;
    return std::move(request);
  });
  // A plain publish has no reply subject. The flush makes sure the server holds it before the wait
  // begins.
  ASSERT_EQ(natsConnection_PublishString(requester_, "srv.oneway", "fire and forget"), NATS_OK);
  ASSERT_EQ(natsConnection_FlushTimeout(requester_, 2000), NATS_OK);
  ASSERT_TRUE(wait_for([&] { return handled == 1; }, 5s));
  // The missing reply subject is logged once, at level 1, after the handler has run.
  EXPECT_TRUE(wait_for(
      [&] {
        return count_logged(1, "NATSSubscriber: request on \"srv.oneway\" has no reply subject; no reply is sent") == 1;
      },
      5s));
  // The server keeps answering.
  subscriber.subscribe("srv.after", echo("!"));
  EXPECT_EQ(request("srv.after", "still"), "still!");
}

TEST_F(RequestServer, WithoutTheProcesssConnectionRepliesAreAClearError) {
  // No spk::init here. The handler runs, but its reply cannot leave, so the requester times out
  // after 300 ms and a level-4 entry names spk::init.
  NATSSubscriber subscriber(server().url());
  subscriber.subscribe("srv.lost", echo(""));
  EXPECT_FALSE(request("srv.lost", "x", 300ms).has_value());
  EXPECT_TRUE(wait_for(
      [&] {
        return count_logged(4,
                            "NATSSubscriber: reply to \"srv.lost\" lost: the process's spk connection is not open "
                            "(spk::init)") == 1;
      },
      5s));
}

TEST_F(RequestServer, ConnectionAndSubscriptionFailures) {
  // A free loopback port with nothing listening. Constructing against it throws and logs the same
  // text once at level 4.
  const std::string closed = "nats://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  try {
    NATSSubscriber unreachable(closed);
    ADD_FAILURE() << "connected";
  } catch (const RuntimeErrorException& e) {
    EXPECT_STREQ(e.what(), "NATSSubscriber: NATS server is unavailable");
  }
  EXPECT_EQ(count_logged(4, "NATSSubscriber: NATS server is unavailable"), 1);

  NATSSubscriber subscriber(server().url());
  // An empty subject does not throw from subscribe. The test expects one level-1 entry with the
  // unavailable text instead.
  subscriber.subscribe("", echo(""));  // no valid subject
  EXPECT_EQ(count_logged(1, "NATS server is unavailable"), 1);
}

// The destructor returns only once a handler that is running has returned.
TEST_F(RequestServer, DestructionWaitsForARunningHandler) {
  ASSERT_TRUE(spk::init(server().url()));
  auto subscriber = std::make_unique<NATSSubscriber>(server().url());
  std::atomic<bool> started{false}, finished{false};
  // The 300 ms sleep makes the reset below fall while the handler is still running.
  subscriber->subscribe("srv.slow", [&](spk::Bytes&& request) {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
    return std::move(request);
  });
  // Nobody listens on the reply subject. Only the handler's run matters here.
  ASSERT_EQ(natsConnection_PublishRequestString(requester_, "srv.slow", "srv.slow.reply", "x"), NATS_OK);
  natsConnection_FlushTimeout(requester_, 2000);
  ASSERT_TRUE(wait_for([&] { return started.load(); }, 5s));
  // Destroying the subscriber. finished being true straight after shows the destructor waited for
  // the handler to return.
  subscriber.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tavrelltest
