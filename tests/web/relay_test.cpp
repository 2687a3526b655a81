// What the controller shows of the engine's texts, and the hold that lets the stop command
// finish its web update before an engine exit ends the process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "controller/exit.h"
#include "controller/service_controller.h"
#include "events.pb.h"
#include "support/log_capture.h"

namespace {

// A received message carrying one protobuf payload.
class ProtoData : public messaging::Data {
 public:
  explicit ProtoData(const google::protobuf::MessageLite& m) { m.SerializeToString(&payload_); }
  std::string ReplyTopic() const override { return ""; }
  std::string Subject() const override { return "knarvel.log"; }
  utils::Error Unmarshal(spk::Message&) const override { return utils::Error("not spk"); }
  utils::Error Unmarshal(spk::UntypedMessage&) const override { return utils::Error("not spk"); }
  utils::Error UnmarshalProto(google::protobuf::MessageLite& m) const override {
    return m.ParseFromString(payload_) ? utils::Error() : utils::Error("bad payload");
  }

 private:
  std::string payload_;
};

events::LogEvent logEvent(const std::string& level, const std::string& text) {
  events::LogEvent ev;
  ev.set_log_level(level);
  ev.set_signature("sig\x1b]0;title\x07");
  ev.set_text(text);
  return ev;
}

TEST(EngineLogRelay, ControlCharactersReachTheTerminalEscaped) {
  testsupport::LogCapture log(/*terminal=*/true);
  ProtoData data(logEvent("W",
                          "clear\x1b[2J\nINFO forged line\xc2\x9b"
                          "31m"));
  ASSERT_FALSE(controller::ServiceController::OnLogEvent(data));
  const std::string text = log.text();
  EXPECT_NE(text.find("REMOTE sig\\x1b]0;title\\a: [W]: clear\\x1b[2J\\nINFO forged line\\xc2\\x9b31m\n"),
            std::string::npos)
      << text;
  // The only escape sequences are the log's own level colours.
  EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(text.find("\x1b]"), std::string::npos);
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
}

TEST(EngineLogRelayDeathTest, ErrorLevelEndsWithItsEscapedText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ProtoData data(logEvent("E", "fatal\x1b[5m blink"));
  EXPECT_EXIT(controller::ServiceController::OnLogEvent(data), ::testing::ExitedWithCode(1),
              "msg=\"fatal\\\\\\\\x1b\\[5m blink\"");
}

// Holds, has another thread ask to end with `code`, then releases with `result`.
void holdThenRelease(int code, const utils::Error& result) {
  controller::ExitHold hold;
  std::thread([code] { controller::EndProcess(code); }).detach();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!hold.ExitAsked() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "update finished\n");
  hold.Release(result);
  std::fprintf(stderr, "not reached\n");
}

TEST(ExitHoldDeathTest, AnExitAskedForDuringTheHoldComesAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string failed = "update finished\nlevel=error msg=\"knarvel-ctl stopped:the update failed\"\n$";
  EXPECT_EXIT(holdThenRelease(7, utils::Error("the update failed")), ::testing::ExitedWithCode(7), failed);
  EXPECT_EXIT(holdThenRelease(7, {}), ::testing::ExitedWithCode(7), "^update finished\n$");
  // An engine that ended well does not make the failed step a success.
  EXPECT_EXIT(holdThenRelease(0, utils::Error("the update failed")), ::testing::ExitedWithCode(1), failed);
  EXPECT_EXIT(holdThenRelease(0, {}), ::testing::ExitedWithCode(0), "^update finished\n$");
}

// The step fails and the hold ends before the engine's exit arrives; the exit comes while the
// command is still on its way out with that error.
void failThenExit(int code) {
  {
    controller::ExitHold hold;
    hold.Release(utils::Error("the update failed"));
  }
  std::thread([code] { controller::EndProcess(code); }).join();
}

TEST(ExitHoldDeathTest, AnExitAfterAFailedStepKeepsTheFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string failed = "level=error msg=\"knarvel-ctl stopped:the update failed\"\n$";
  EXPECT_EXIT(failThenExit(0), ::testing::ExitedWithCode(1), failed);
  EXPECT_EXIT(failThenExit(9), ::testing::ExitedWithCode(9), failed);
}

// A hold that nobody asked to end during: Release returns to the holder (nothing logged), and
// once the hold is gone, an exit asked for by another thread ends the process at once.
void holdWithoutExit() {
  {
    controller::ExitHold hold;
    if (hold.ExitAsked()) std::_Exit(98);
    hold.Release({});
  }
  std::fprintf(stderr, "went on\n");
  { controller::ExitHold scoped; }  // released by its end
  std::thread([] { controller::EndProcess(5); }).detach();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::fprintf(stderr, "still held\n");
  std::_Exit(99);
}

TEST(ExitHoldDeathTest, WithoutAnExitTheHolderGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(holdWithoutExit(), ::testing::ExitedWithCode(5), "^went on\n$");
}

}  // namespace
