// A session in which the stand-in engine samples real plug-ins: knarvel-ctl run and stop, a
// real NATS server, probe-proc and probe-file from the build.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "e2e/product_fixture.h"
#include "events.pb.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Sampling : public ProductFixture {
 protected:
  void SetUp() override {
    ProductFixture::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* p : {"probe-proc.so", "probe-file.so", "probe-shell.so", "probe-test.so"})
      if (!std::filesystem::exists(Plugin(p))) GTEST_SKIP() << p << " is not built";
    CtlResult r = StartServer();
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static std::string Plugin(const std::string& name) { return std::string(KNARVEL_PRODUCT_DIR) + "/" + name; }

  void WriteMetrics(const std::string& text) { testsupport::WriteFile(work_ + "/knarvel-runtime.metrics", text); }

  // The journal's lines, parsed; with `holding`, only the lines that hold that text.
  std::vector<nlohmann::json> Samples(const std::string& file = "knarvel-runtime.samples",
                                      const std::string& holding = "") const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(work_ + "/" + file);
    std::string line;
    while (std::getline(in, line))
      if (line.find(holding) != std::string::npos) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
  }

  // The highest window that has a value of this plug-in. Only its own lines are parsed: a
  // plug-in with many values (probe-proc) writes faster than a sanitized build parses all of
  // them, and a wait that parsed every line each time would fall further behind.
  int64_t LastWindow(const std::string& plugin) const {
    int64_t last = 0;
    for (const auto& j : Samples("knarvel-runtime.samples", "\"plugin\":" + nlohmann::json(plugin).dump()))
      if (j.is_object() && j.value("plugin", "") == plugin && j.contains("metric"))
        last = std::max(last, j.value("window", int64_t{0}));
    return last;
  }
};

TEST_F(Sampling, TwoPluginsAreSampledInWindowsUntilStop) {
  // probe-file reports a file only while someone keeps rewriting it.
  const std::string status = work_ + "/status.txt";
  std::atomic<bool> writing{true};
  auto rewrite = [&] {
    testsupport::WriteFile(status + ".new", "1.5  \n");
    std::filesystem::rename(status + ".new", status);
  };
  rewrite();
  std::thread writer([&] {
    while (writing) {
      rewrite();
      std::this_thread::sleep_for(50ms);
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      thread.join();
    }
  } join{writing, writer};
  const std::string proc = Plugin("probe-proc.so");
  const std::string file = Plugin("probe-file.so");
  // probe-proc writes a few hundred kilobytes a window on a machine with many processors: the
  // journal must not rotate the first windows away while the session is being stopped.
  std::string metrics = "# two plug-ins, short windows\nperiod 0.2\njournal_limit 268435456\n";
  // probe-proc takes no fields: the refusal is journaled and the session goes on.
  metrics += "set " + proc + " proc.meminfo.MemFree aggregated true\n";
  for (const std::string& setting : std::vector<std::string>{"kind file", "path " + status, "aggregated true"})
    metrics += "set " + file + " status " + setting + "\n";
  metrics += "plugin " + work_ + "/no-such-plugin.so\n";
  WriteMetrics(metrics);
  CtlResult run = Ctl({"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(WaitUntil([&] { return LastWindow(Plugin("probe-file.so")) >= 4; }, 30s));
  const pid_t engine = JournalEvents("start").at(0)["pid"].get<pid_t>();
  CtlResult stop = Ctl({"stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  ASSERT_TRUE(WaitUntil([&] { return !Alive(engine); }, 10s));

  std::set<std::string> proc_metrics;
  std::set<std::pair<int64_t, int>> file_windows;  // (window, phase)
  std::vector<std::string> errors;
  for (const auto& j : Samples()) {
    ASSERT_TRUE(j.is_object()) << "a journal line is not JSON";
    ASSERT_TRUE(j.contains("time") && j.contains("window") && j.contains("plugin")) << j.dump();
    if (j.contains("error")) {
      errors.push_back(j["plugin"].get<std::string>() + ": " + j["error"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(j.contains("metric") && (j.contains("value") || j.contains("text"))) << j.dump();
    ASSERT_GE(j["window"].get<int64_t>(), 1);
    if (j["plugin"] == Plugin("probe-proc.so")) {
      proc_metrics.insert(j["metric"].get<std::string>());
      if (j.contains("value") && !j["value"].is_null()) {
        EXPECT_TRUE(j["value"].is_number()) << j.dump();
      }
    } else {
      EXPECT_EQ(j["metric"], "status");
      EXPECT_EQ(j["text"], "1.5") << "the file's first word";
      EXPECT_FALSE(j.contains("cpu") || j.contains("socket")) << "a file metric is the system's";
      file_windows.insert({j["window"].get<int64_t>(), j["phase"].get<int>()});
    }
  }
  EXPECT_TRUE(proc_metrics.count("proc.meminfo.MemFree")) << proc_metrics.size() << " /proc metrics";
  for (int64_t w = 1; w <= 3; ++w) {
    EXPECT_TRUE(file_windows.count({w, 0}) && file_windows.count({w, 1})) << "window " << w << ", both phases";
  }
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[0], HasSubstr("proc.meminfo.MemFree metric does not expect parameters"));
  EXPECT_THAT(errors[1], HasSubstr("no-such-plugin.so: dlopen:"));
  EXPECT_EQ(JournalEvents("metrics").at(0)["plugins"], 3);
}

TEST_F(Sampling, TheJournalIsRotatedAtItsLimit) {
  WriteMetrics("period 0.05\njournal_limit 3000\nplugin " + Plugin("probe-proc.so") + "\n");
  ASSERT_EQ(Ctl({"run"}).status, 0);
  const std::string rotated = work_ + "/knarvel-runtime.samples.1";
  ASSERT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(rotated) && LastWindow(Plugin("probe-proc.so")) > 0; }, 30s));
  ASSERT_EQ(Ctl({"stop"}).status, 0);
  for (const std::string file : {"knarvel-runtime.samples", "knarvel-runtime.samples.1"}) {
    // Right after a rotation the new journal is not written yet.
    if (file == "knarvel-runtime.samples" && !std::filesystem::exists(work_ + "/" + file)) continue;
    EXPECT_LE(std::filesystem::file_size(work_ + "/" + file), 3000u) << file;
    for (const auto& j : Samples(file)) EXPECT_TRUE(j.is_object()) << file << ": a line was cut";
  }
}

// Any client of the bus can make the engine journal a request: that journal is capped too.
TEST_F(Sampling, TheRequestJournalIsCapped) {
  WriteMetrics("journal_limit 3000\n");
  ASSERT_EQ(Ctl({"run"}).status, 0);
  const pid_t engine = JournalEvents("start").at(0)["pid"].get<pid_t>();
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url().c_str()), NATS_OK);
  for (int i = 0; i < 300; ++i) natsConnection_PublishString(nc, "IS_RUNNING", "not a request");
  natsConnection_FlushTimeout(nc, 5000);
  natsConnection_Destroy(nc);
  const std::string journal = work_ + "/knarvel-runtime.journal";
  // 300 requests are about 25 kB of journal: rotated several times over.
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(journal + ".1"); }, 20s));
  ASSERT_EQ(Ctl({"stop"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(engine); }, 10s));
  for (const std::string& file : {journal, journal + ".1"}) {
    EXPECT_LE(std::filesystem::file_size(file), 3000u) << file;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
  }
}

// A plug-in call that never returns holds the sampling; the engine says so once, and also a
// failure text too long for a log event reaches the log, cut. The session still stops.
TEST_F(Sampling, AHungPlugInIsSaidAndTheSessionStillStops) {
  Listener logs(url(), "knarvel.log");
  ASSERT_TRUE(logs.ok());
  const std::string test = Plugin("probe-test.so"), shell = Plugin("probe-shell.so");
  WriteMetrics("period 0.2\nset " + test + " big fail " + std::string(1 << 20, 'x') + "\nset " + shell +
               " wait kind shell\nset " + shell + " wait timeout 3600\nset " + shell +
               " wait sample_script sleep 3600\n");
  ASSERT_EQ(Ctl({"run"}).status, 0);
  const pid_t engine = JournalEvents("start").at(0)["pid"].get<pid_t>();
  auto texts = [&](const std::string& part) {
    std::vector<std::string> found;
    for (const auto& message : logs.Messages()) {
      events::LogEvent event;
      if (event.ParseFromString(message) && event.text().find(part) != std::string::npos)
        found.push_back(event.log_level() + " " + event.text());
    }
    return found;
  };
  const std::string hung = shell + ": has not returned from sample_system(phase 1) for more than 1 s";
  EXPECT_TRUE(WaitUntil([&] { return !texts(hung).empty(); }, 30s));
  std::this_thread::sleep_for(1500ms);  // time enough to say it again, which it must not
  EXPECT_EQ(texts(hung).size(), 1u);
  const auto failed = texts(test + ": RuntimeException \"xxx");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr(" bytes in all)"));
  EXPECT_LT(failed[0].size(), 5000u);

  CtlResult stop = Ctl({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(engine); }, 10s));
}

// Started under a file size limit (`ulimit -f` in the shell that starts the session, which the
// engine inherits from knarvel-ctl), the engine loses the lines that do not fit, whole, says
// so, and goes on until it is stopped.
TEST_F(Sampling, UnderAFileSizeLimitTheEngineLosesWholeLinesAndGoesOn) {
  Listener logs(url(), "knarvel.log");
  ASSERT_TRUE(logs.ok());
  // probe-proc writes far more than the limit in its first window; a shell metric leaves a
  // beat of two bytes a window in a file of its own, which shows the windows going on.
  const std::string shell = Plugin("probe-shell.so"), beat = work_ + "/beat";
  WriteMetrics("period 0.1\nplugin " + Plugin("probe-proc.so") + "\nset " + shell + " beat kind shell\nset " + shell +
               " beat sample_script echo x >> " + beat + "; echo 1\n");
  CtlResult run = Program({"/bin/sh", "-c", "ulimit -f 128 && exec \"$0\" run", product_ + "/knarvel-ctl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const pid_t engine = JournalEvents("start").at(0)["pid"].get<pid_t>();
  const std::string samples = work_ + "/knarvel-runtime.samples";
  const std::string lost = "stand-in engine: cannot write " + samples + ": File too large";
  auto said = [&](const std::string& part) {
    size_t count = 0;
    for (const auto& message : logs.Messages()) {
      events::LogEvent event;
      if (event.ParseFromString(message) && event.text().find(part) != std::string::npos) ++count;
    }
    return count;
  };
  auto beats = [&] { return testsupport::ReadFile(beat).size() / 2; };
  ASSERT_TRUE(WaitUntil([&] { return said(lost) > 0 || !Alive(engine); }, 30s));
  const size_t beats_then = beats();
  EXPECT_TRUE(WaitUntil([&] { return beats() >= beats_then + 3 || !Alive(engine); }, 30s));
  EXPECT_TRUE(Alive(engine)) << "the engine ended at the limit";
  EXPECT_EQ(said(lost), 1u) << "a run of failures is said once";
  CtlResult stop = Ctl({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(engine); }, 10s));
  EXPECT_EQ(JournalEvents("exit").size(), 1u) << "the engine ended through its exit";
  const std::string text = testsupport::ReadFile(samples);
  ASSERT_GT(text.size(), 0u);
  EXPECT_LE(text.size(), 128u * 1024) << "128 blocks of 512 bytes (dash) or 1024 (bash)";
  EXPECT_EQ(text.back(), '\n') << "the journal ends in a cut line";
  for (const auto& j : Samples()) EXPECT_TRUE(j.is_object()) << "a line was cut";
}

// knarvel-runtime.metrics is read as the engine reads its other files: anything but a regular
// file of a sane size ends the run with the engine's error, at once.
TEST_F(Sampling, AMetricsFileThatIsNoRegularFileOfASaneSizeEndsTheRun) {
  const std::string metrics = work_ + "/knarvel-runtime.metrics";
  const struct {
    const char* what;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(metrics.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", metrics); }, "not a regular file"},
      {"a file over 16 MiB of comments",
       [&] { testsupport::WriteFile(metrics, std::string((16u << 20) - 1, '#') + "\n\n"); },
       "file is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(metrics);
    c.make();
    const size_t starts = JournalEvents("start").size();
    CtlResult run = Ctl({"run"}, {}, 60s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(std::string("stand-in engine cannot start: cannot read knarvel-runtime.metrics: ") +
                                   c.reason));
    ASSERT_EQ(JournalEvents("start").size(), starts + 1);
    const pid_t engine = JournalEvents("start").back()["pid"].get<pid_t>();
    EXPECT_TRUE(WaitUntil([&] { return !Alive(engine); }, 10s)) << "the engine ends";
  }
}

// A line the engine cannot understand ends the run with the engine's error.
TEST_F(Sampling, BadLineEndsTheRun) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"sample everything\n", "knarvel-runtime.metrics line 1: unknown command: sample"},
      {"period 1\nperiod -2\n", "knarvel-runtime.metrics line 2: usage: period <seconds>"},
      {"set probe-proc\n", "knarvel-runtime.metrics line 1: usage: set <plug-in> <metric> <field> <value>"},
      {"estimator maybe\n", "knarvel-runtime.metrics line 1: usage: estimator on|off|<count>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteMetrics(c.text);
    const size_t starts = JournalEvents("start").size();
    CtlResult run = Ctl({"run"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    ASSERT_EQ(JournalEvents("start").size(), starts + 1);
    const pid_t engine = JournalEvents("start").back()["pid"].get<pid_t>();
    EXPECT_TRUE(WaitUntil([&] { return !Alive(engine); }, 10s)) << "the engine ends";
  }
}

}  // namespace
}  // namespace e2e
