// The stand-in engine's sampler in-process: its journal on a full file system, at a rotation
// that fails, at a path that is no regular file and when it is moved away; its settings'
// bounds; what it says about a plug-in that fails or does not return, and about lines logged
// outside its calls.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "journal_file.h"
#include "sampler.h"
#include "sdk/engine.h"
#include "support/engine_fixture.h"
#include "support/lines.h"
#include "support/temp_dir.h"

using runtime_standin::JournalFile;
using runtime_standin::Sampler;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;

namespace {

// Three metrics of the test plug-in: three journal lines a window.
std::string ValueMetrics() {
  std::string text;
  for (const char* metric : {"m1", "m2", "m3"})
    text += std::string("set ") + TEST_PLUGIN_FILE + " " + metric + " value 1\n";
  return text;
}

// What a sampler logs, as "<level> <text>".
class Said {
 public:
  Sampler::LogFn fn() {
    return [this](const std::string& level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(level + " " + text);
    };
  }
  // The lines that contain part.
  std::vector<std::string> with(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool Configure(Sampler& sampler, const std::string& text, std::string* error = nullptr) {
  std::istringstream in(text);
  std::string ignored;
  return sampler.configure(in, error != nullptr ? error : &ignored);
}

// Every line of the file is a JSON object, and the file ends with a whole line.
bool WholeLines(const std::string& path, size_t* count = nullptr) {
  const std::string text = ReadFile(path);
  if (!text.empty() && text.back() != '\n') return false;
  const auto lines = SplitLines(text);
  for (const auto& line : lines)
    if (!nlohmann::json::parse(line, nullptr, false).is_object()) return false;
  if (count != nullptr) *count = lines.size();
  return true;
}

using SamplerTest = testsupport::EngineFixture;

// In a fresh process: the file size limit set here must not reach the rest of the tests.
#define CHILD_CHECK(condition)                                               \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #condition); \
      failed = true;                                                         \
    }                                                                        \
  } while (0)

TEST(SamplerJournalProcess, AFullFileSystemLosesWholeLinesSaysSoAndSamplingGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool failed = false;
        engine_control::set_log_to_stderr(false);
        TempDir dir;
        const std::string journal = dir.file("samples");
        Said said;
        // A file size limit stands in for a full disk: a write past it fails (EFBIG, once
        // SIGXFSZ is ignored, as the engine's main does) after writing what fits, as one on a
        // full file system does.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit unlimited{};
        ::getrlimit(RLIMIT_FSIZE, &unlimited);
        rlimit full = unlimited;
        full.rlim_cur = 2000;
        {
          Sampler sampler(dir.path(), journal, said.fn());
          CHILD_CHECK(Configure(sampler, "period 0.001\njournal_limit 3000\n" + ValueMetrics()));
          CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &full) == 0);
          for (int window = 0; window < 10; ++window) sampler.window();
          size_t written = 0;
          CHILD_CHECK(WholeLines(journal, &written));
          CHILD_CHECK(written > 0 && written < 30);
          // Only what was written counts toward the limit: the full journal is not rotated away.
          CHILD_CHECK(!std::filesystem::exists(journal + ".1"));
          CHILD_CHECK(said.with("cannot write " + journal + ": File too large").size() == 1);

          CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &unlimited) == 0);
          sampler.window();
          size_t now = 0;
          CHILD_CHECK(WholeLines(journal, &now));
          CHILD_CHECK(now == written + 3);
          CHILD_CHECK(
              said.with(journal + " is written again; " + std::to_string(30 - written) + " lines were lost").size() ==
              1);
        }
        std::fflush(stderr);
        ::_exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An almost full disk: a long line fails where a short one still fits, window after window.
// That is one run of failures, said once; it ends when a line as long as those lost fits.
TEST(SamplerJournalProcess, ShortLinesThatFitBesideLongOnesThatDoNotEndNoRunOfFailures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool failed = false;
        TempDir dir;
        const std::string path = dir.file("samples");
        const std::string long_line(2000, 'l');
        const std::string short_line(20, 's');
        Said said;
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit unlimited{};
        ::getrlimit(RLIMIT_FSIZE, &unlimited);
        rlimit almost_full = unlimited;
        almost_full.rlim_cur = 1000;  // room for the short lines, never for a long one
        {
          JournalFile journal(path, Sampler::kDefaultJournalLimit, said.fn());
          CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &almost_full) == 0);
          for (int window = 0; window < 10; ++window) {
            CHILD_CHECK(!journal.append(long_line));
            CHILD_CHECK(journal.append(short_line));
          }
          CHILD_CHECK(said.with("cannot write " + path + ": File too large").size() == 1);
          CHILD_CHECK(said.with("is written again").empty());
          CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &unlimited) == 0);
          CHILD_CHECK(journal.append(long_line));
          CHILD_CHECK(said.with("is written again").size() == 1);
          CHILD_CHECK(said.with(path + " is written again; 10 lines were lost").size() == 1);
        }
        std::string expected;
        for (int window = 0; window < 10; ++window) expected += short_line + "\n";
        CHILD_CHECK(ReadFile(path) == expected + long_line + "\n");
        std::fflush(stderr);
        ::_exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A journal that leaves its path (moved away by a rotation by rename, removed, or moved and
// replaced by a link to it) is left alone: it keeps what it has and is never rotated or emptied,
// and once that is noticed (at once for a removal, within a tenth of a second or before the cap
// for a move) it gets no more lines; they go to a new journal at the path, which keeps its cap,
// and never through a link. The request journal is the same kind of file.
TEST(JournalFileTest, AJournalThatLeavesItsPathIsLeftAloneAndANewOneBegins) {
  const struct {
    const char* kind;
    uint64_t limit;
  } cases[] = {{"moved", 1000}, {"moved far from its cap", 1u << 20}, {"removed", 1000}, {"replaced by a link", 1000}};
  for (const auto& c : cases) {
    const std::string kind = c.kind;
    SCOPED_TRACE(kind);
    TempDir dir;
    const std::string path = dir.file("samples"), moved = dir.file("samples.old");
    int number = 0;  // each line its own, 50 bytes with its newline
    auto line = [&] {
      char text[64];
      std::snprintf(text, sizeof text, "{\"n\":\"%06d\",\"x\":\"%s\"}", number++, std::string(28, 'x').c_str());
      return std::string(text);
    };
    const std::string link_said = "cannot write " + path + ": it is a symbolic link, which is not followed";
    Said said;
    JournalFile journal(path, c.limit, said.fn());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(journal.append(line()));
    const std::string before = ReadFile(path);
    ASSERT_EQ(before.size(), 500u);
    // Kept open here, the file can still be read once it has left the path.
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (kind == "removed") {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
      if (kind == "replaced by a link") {
        ASSERT_EQ(::symlink(moved.c_str(), path.c_str()), 0);
      }
    }
    auto noticed = [&] {
      struct stat st {};
      return kind == "replaced by a link" ? !said.with(link_said).empty() : ::lstat(path.c_str(), &st) == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!noticed() && std::chrono::steady_clock::now() < deadline) {
      journal.append(line());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(noticed());
    auto kept = [&] {
      struct stat st {};
      EXPECT_EQ(::fstat(held, &st), 0);
      std::string text(static_cast<size_t>(st.st_size), '\0');
      EXPECT_EQ(::pread(held, text.data(), text.size(), 0), st.st_size);
      return text;
    };
    const std::string then = kept();
    for (int i = 0; i < 50; ++i) journal.append(line());
    EXPECT_EQ(kept(), then) << "written after it was noticed";
    EXPECT_EQ(then.substr(0, 500), before) << "emptied";
    EXPECT_LE(then.size(), c.limit) << "written past its cap";
    EXPECT_EQ(then.size() % 50, 0u) << "a cut line";
    if (kind == "removed") {
      EXPECT_EQ(then, before) << "a removal is noticed at once";
    }
    ::close(held);
    if (kind == "replaced by a link") {
      EXPECT_EQ(said.with(link_said).size(), 1u);
      EXPECT_EQ(ReadFile(path), then) << "the link was followed";
      EXPECT_FALSE(std::filesystem::exists(path + ".1"));
      continue;
    }
    EXPECT_TRUE(said.with("").empty()) << "nothing failed";
    size_t lines = 0;
    EXPECT_TRUE(WholeLines(path, &lines));
    EXPECT_GT(lines, 0u);
    EXPECT_LE(std::filesystem::file_size(path), c.limit);
  }
}

TEST_F(SamplerTest, ARotationThatFailsKeepsTheCap) {
  TempDir dir;
  const std::string journal = dir.file("samples");
  dir.write("samples.1/kept", "x");  // a non-empty directory where the rotated journal would go
  Said said;
  {
    Sampler sampler(dir.path(), journal, said.fn());
    ASSERT_TRUE(Configure(sampler, "period 0.001\njournal_limit 1000\n" + ValueMetrics()));
    for (int window = 0; window < 20; ++window) sampler.window();
  }
  EXPECT_LE(std::filesystem::file_size(journal), 1000u);
  EXPECT_TRUE(WholeLines(journal));
  EXPECT_EQ(ReadFile(journal + ".1/kept"), "x");
  EXPECT_EQ(said.with("cannot rotate " + journal + " (rename to " + journal + ".1: ").size(), 1u);
}

TEST_F(SamplerTest, TheJournalIsNeverWrittenThroughALinkOrIntoAFifo) {
  const struct {
    const char* kind;
    const char* reason;
  } cases[] = {{"link", "it is a symbolic link, which is not followed"}, {"fifo", "it is not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::string journal = dir.file("samples");
    const std::string target = dir.write("elsewhere", "kept\n");
    int reader = -1;
    if (std::string(c.kind) == "link") {
      ASSERT_EQ(::symlink(target.c_str(), journal.c_str()), 0);
    } else {
      ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
      reader = ::open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a writer would not wait
      ASSERT_GE(reader, 0);
    }
    Said said;
    {
      Sampler sampler(dir.path(), journal, said.fn());
      ASSERT_TRUE(Configure(sampler, "period 0.001\n" + ValueMetrics()));
      for (int window = 0; window < 3; ++window) sampler.window();
    }
    EXPECT_EQ(ReadFile(target), "kept\n");
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "a line went into the FIFO";
      ::close(reader);
    }
    EXPECT_EQ(said.with("cannot write " + journal + ": " + c.reason).size(), 1u);
  }
}

TEST_F(SamplerTest, PeriodsAndLimitsBeyondTheirBoundsAreRefused) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"period 1e300", "line 1: period: at most 86400 seconds"},
      {"period 1e19", "line 1: period: at most 86400 seconds"},
      {"period 86400.5", "line 1: period: at most 86400 seconds"},
      {"journal_limit 1e300", "line 1: journal_limit: at most 1099511627776 bytes"},
      {"journal_limit 2e19", "line 1: journal_limit: at most 1099511627776 bytes"},
  };
  TempDir dir;
  Said said;
  for (const auto& c : cases) {
    Sampler sampler(dir.path(), dir.file("samples"), said.fn());
    std::string error;
    EXPECT_FALSE(Configure(sampler, std::string(c.line) + "\n", &error)) << c.line;
    EXPECT_EQ(error, c.error);
  }
  Sampler sampler(dir.path(), dir.file("samples"), said.fn());
  std::string error;
  EXPECT_TRUE(Configure(sampler, "period 86400\njournal_limit 1099511627776\n", &error)) << error;
}

TEST_F(SamplerTest, EachDistinctFailureIsSaidOncePerRunOfFailures) {
  TempDir dir;
  Said said;
  const std::string test = TEST_PLUGIN_FILE, shell = SHELL_PLUGIN_FILE;
  const std::string huge(1 << 20, 'x');
  Sampler sampler(dir.path(), dir.file("samples"), said.fn());
  // The test plug-in throws a 1 MiB text; the shell's script logs an error at every sample.
  auto fail = [&] {
    ASSERT_TRUE(Configure(sampler, "set " + test + " big fail " + huge + "\nset " + shell +
                                       " err sample_script echo broken >&2; echo 1\n"));
  };
  ASSERT_TRUE(Configure(sampler, "period 0.001\nset " + test + " big value 1\nset " + shell + " err kind shell\n"));
  fail();
  for (int window = 0; window < 3; ++window) sampler.window();
  auto thrown = said.with(test + ": RuntimeException \"xxx");
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_LE(thrown[0].size(), 4200u);
  EXPECT_THAT(thrown[0], HasSubstr(" bytes in all)"));
  EXPECT_EQ(said.with("shell: stderr: broken").size(), 1u);
  EXPECT_TRUE(WholeLines(dir.file("samples")));
  for (const auto& line : SplitLines(ReadFile(dir.file("samples")))) EXPECT_LE(line.size(), 4400u);

  // A window without failures ends the run: the next failures are said again, once.
  ASSERT_TRUE(Configure(sampler, "set " + test + " big fail\nset " + shell + " err sample_script echo 1\n"));
  sampler.window();
  fail();
  for (int window = 0; window < 3; ++window) sampler.window();
  EXPECT_EQ(said.with(test + ": RuntimeException \"xxx").size(), 2u);
  EXPECT_EQ(said.with("shell: stderr: broken").size(), 2u);
}

// A plug-in with more different failures than a run says: 64 are said, then once that the
// rest are counted, and the window that ends the run gives the count.
TEST_F(SamplerTest, ARunOfFailuresSaysAtMost64DifferentTextsAndCountsTheRest) {
  TempDir dir;
  Said said;
  const std::string shell = SHELL_PLUGIN_FILE, calm = dir.write("calm", "");
  Sampler sampler(dir.path(), dir.file("samples"), said.fn());
  // 200 metrics, each with an error line of its own at every sample while "calm" is missing.
  std::string metrics = "period 0.001\n";
  for (int k = 0; k < 200; ++k) {
    const std::string metric = " m" + std::to_string(k) + " ";
    metrics += "set " + shell + metric + "kind shell\nset " + shell + metric + "sample_script [ -e " + calm +
               " ] || echo broken " + std::to_string(k) + " >&2; echo 1\n";
  }
  ASSERT_TRUE(Configure(sampler, metrics));
  sampler.window();  // a calm one: the shell starts, and what it says at its start is done with
  ASSERT_EQ(::unlink(calm.c_str()), 0);
  for (int window = 0; window < 3; ++window) sampler.window();
  EXPECT_EQ(said.with("shell: stderr: broken").size(), 64u);
  const std::string who = shell + ": ";
  EXPECT_THAT(said.with("more than 64"),
              ::testing::ElementsAre("W " + who +
                                     "more than 64 different texts in one run of failures; further new ones are only "
                                     "counted until a window without failures"));
  dir.write("calm", "");
  sampler.window();
  // 136 new texts left out in each of the three windows.
  EXPECT_THAT(said.with("not said"),
              ::testing::ElementsAre("I " + who +
                                     "a window without failures ends a run in which 408 further texts "
                                     "were not said"));
  ASSERT_EQ(::unlink(calm.c_str()), 0);
  sampler.window();
  EXPECT_EQ(said.with("shell: stderr: broken").size(), 128u) << "the next run says its texts again";
}

// Lines that a plug-in's own threads log are relayed by the same rule, as one more source.
TEST_F(SamplerTest, LinesOfOtherThreadsAreSaidOncePerRunOfFailures) {
  TempDir dir;
  Said said;
  Sampler sampler(dir.path(), dir.file("samples"), said.fn());
  ASSERT_TRUE(Configure(sampler, "period 0.001\n" + ValueMetrics()));
  auto flood = [] {
    std::thread([] {
      for (int i = 0; i < 1000; ++i) logger->warn("the same trouble");
      for (int k = 0; k < 200; ++k) logger->warn("trouble {}", k);
    }).join();
  };
  flood();
  EXPECT_EQ(said.with("W the same trouble").size(), 1u);
  EXPECT_EQ(said.with("W trouble ").size(), 63u);
  const std::string who = "the threads outside plug-in calls: ";
  EXPECT_THAT(said.with("more than 64"),
              ::testing::ElementsAre("W " + who +
                                     "more than 64 different texts in one run of failures; further new ones are only "
                                     "counted until a window without failures"));
  sampler.window();  // the failures came before it: this window is still in their run
  EXPECT_TRUE(said.with("not said").empty());
  sampler.window();
  EXPECT_THAT(said.with("not said"),
              ::testing::ElementsAre("I " + who +
                                     "a window without failures ends a run in which 137 further texts "
                                     "were not said"));
  flood();
  EXPECT_EQ(said.with("W the same trouble").size(), 2u) << "the next run says its texts again";
}

TEST_F(SamplerTest, ACallThatDoesNotReturnWithinAWindowIsSaidOnce) {
  TempDir dir;
  Said said;
  const std::string shell = SHELL_PLUGIN_FILE, release = dir.file("release");
  Sampler sampler(dir.path(), dir.file("samples"), said.fn());
  // The script waits until the test lets it go: the call is overdue however slow the machine.
  ASSERT_TRUE(Configure(sampler, "period 0.001\nset " + shell + " slow kind shell\nset " + shell +
                                     " slow sample_script while [ ! -e " + release +
                                     " ]; do sleep 0.05; done; echo 1\n"));
  auto window = std::async(std::launch::async, [&] { sampler.window(); });
  const std::string hung = "W " + shell + ": has not returned from sample_system(phase 1) for more than 1 s; " +
                           "the stand-in engine samples nothing until it does";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (said.with("has not returned").empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // time enough to say it again, which it must not
  dir.write("release", "");
  window.wait();
  EXPECT_THAT(said.with("has not returned"), ::testing::ElementsAre(hung));
}

}  // namespace
