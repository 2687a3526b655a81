// The controller's log: line forms, quoting, levels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "log/log.h"

namespace {

// Points the log at a temporary file with the given settings, runs emit, then points it back at
// stderr with both settings off so later tests start from that; the file is rewound because
// writing left its position at the end. Lambdas that capture nothing convert to emit's plain
// function pointer.
std::string capture(bool debug, bool terminal, void (*emit)()) {
  std::FILE* f = std::tmpfile();
  logx::LogSetupTo(f, debug, terminal);
  emit();
  logx::LogSetupTo(stderr, false, false);
  std::rewind(f);
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(Log, KeyValueLines) {
  std::string out = capture(false, false, [] {
    logx::Info("run: service started successfully");
    logx::Warning("plain");
    logx::Error("knarvel-ctl stopped:%s", "boom");
    logx::Debug("Start: %s", "hidden");
  });
  // With debug off the Debug line is dropped; a value of safe characters only, such as plain,
  // stays unquoted.
  EXPECT_EQ(out,
            "level=info msg=\"run: service started successfully\"\n"
            "level=warning msg=plain\n"
            "level=error msg=\"knarvel-ctl stopped:boom\"\n");
}

TEST(Log, DebugOnlyWhenAsked) {
  EXPECT_EQ(capture(true, false, [] { logx::Debug("Start: %s", "x"); }), "level=debug msg=\"Start: x\"\n");
  // Only the exact upper-case build type turns debug on.
  EXPECT_TRUE(logx::DebugForBuildType("DEBUG"));
  EXPECT_FALSE(logx::DebugForBuildType("debug"));
  EXPECT_FALSE(logx::DebugForBuildType("RELEASE"));
}

TEST(Log, TerminalForm) {
  EXPECT_EQ(capture(false, true, [] { logx::Warning("careful now"); }), "\x1b[33mWARNING\x1b[0m careful now\n");
  EXPECT_EQ(capture(false, true, [] { logx::Info("x"); }), "\x1b[36mINFO\x1b[0m x\n");
}

// Any byte outside the safe set makes the value quoted; inside the quotes, valid UTF-8 is kept as
// it is, while control bytes and invalid bytes become \x escapes; an empty value stays empty.
TEST(Log, QuoteValue) {
  struct {
    std::string in, out;
  } cases[] = {
      {"abc-1.2_/@^+", "abc-1.2_/@^+"},
      {"", ""},
      {"a b", "\"a b\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("\x01") + "\x7f", "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(logx::QuoteValue(c.in), c.out) << c.in;
}

TEST(Log, FatalExitsWithOne) {
  // EXPECT_EXIT runs the block in a child process, which Fatal must end with status 1 after
  // writing its line.
  EXPECT_EXIT(
      {
        logx::LogSetupTo(stderr, false, false);
        logx::Fatal("device signature failed");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"device signature failed\"");
}

// An exit handler that ends with status 7 would show in the status if Fatal let exit handlers run.
void exitSeven() { _exit(7); }

TEST(Log, FatalFromAnotherThreadEndsAtOnce) {
  // Exit handlers and static destructors stand for objects the other threads still use: they
  // must not run, and nothing may change the status.
  EXPECT_EXIT(
      {
        logx::LogSetupTo(stderr, false, false);
        std::atexit(exitSeven);
        std::thread([] { logx::Fatal("from a relay thread"); }).join();
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"from a relay thread\"");
}

}  // namespace
