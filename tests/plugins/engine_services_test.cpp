// The engine services of the stand-in, with the formats it chose (see sdk/engine.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/engine.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::EngineFixture;
using testsupport::TempDir;

namespace {

using EngineServices = EngineFixture;

// Units h, m, s and ms may be combined, and a bare number means seconds, so "3" is 3000 and "0.25"
// is 250. Surrounding blanks are trimmed. "1h1m1s1ms" is 3600000 + 60000 + 1000 + 1 = 3661001.
// Fractions below a millisecond are dropped, so "1.0005s" gives 1000.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {{"1500ms", 1500}, {"2s", 2000},     {"1m30s", 90000}, {"1h", 3600000}, {"1.5s", 1500},
               {"3", 3000},      {" 2s\t", 2000},  {"0", 0},         {"0.25", 250},   {"1h1m1s1ms", 3661001},
               {"10m", 600000},  {"1.0005s", 1000}};
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.ms) << c.text;
}

// Each rejection throws RuntimeException quoting the input verbatim. Rejected inputs include an
// empty or blank string, a unit with no number, a sign, an exponent, blanks inside, two numbers,
// and a value that overflows.
TEST(ParseDuration, RejectsWhatIsNotADuration) {
  for (const char* text :
       {"", "  ", "abc", "5x", "-1s", "s", "1e3", "2 s", "1s 2", ".s", "1..2s", "99999999999999999999h", "3 4"}) {
    try {
      parse_duration(text);
      ADD_FAILURE() << "accepted: '" << text << "'";
    } catch (const RuntimeException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid duration: '") + text + "'");
    }
  }
}

// A placeholder is {{ name }}, with optional blanks around the name. Numbers print without an
// exponent or trailing zeros, and NaN prints as "nan". A text value is inserted verbatim, braces
// included. Each placeholder is looked up once, in order.
TEST(TemplateProcessor, RendersNumbersTextsAndKeepsWhatIsNoVariable) {
  TemplateProcessor processor;
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& name) -> TemplateProcessor::Value {
    asked.push_back(name);
    if (name == "start_time") return 1700000000000.0;
    if (name == "ratio") return 0.5;
    if (name == "job") return std::string("api{x}");
    return std::numeric_limits<double>::quiet_NaN();
  };
  EXPECT_EQ(processor.render("rate(x[{{ start_time }}]) {{ratio}} {{job}} {{other}}", lookup),
            "rate(x[1700000000000]) 0.5 api{x} nan");
  EXPECT_THAT(asked, ElementsAre("start_time", "ratio", "job", "other"));
  asked.clear();
  // Text that is not a valid placeholder stays literal and triggers no lookup: an empty name, a
  // leading digit, an inner blank or a missing "}}".
  EXPECT_EQ(processor.render("{{ }} {{1x}} {{a b}} {{open", lookup), "{{ }} {{1x}} {{a b}} {{open");
  EXPECT_TRUE(asked.empty());
  // The first '{' is literal and {{ratio}} follows it, so "sum{{{ratio}}}" gives "sum{0.5}".
  EXPECT_EQ(processor.render("sum{{{ratio}}}", lookup), "sum{0.5}");
}

// $NAME and ${NAME} are replaced, where a name is letters, digits and '_', so "$A_B1.txt" stops at
// '.'. An unset name gives an empty string, and "\\$" keeps a literal '$'. $( ) and backquotes are
// left as text and never run, as are a lone '$', an unclosed "${", "$1" and "${}".
TEST(SubstShellVar, Table) {
  auto lookup = [](const std::string& name) -> std::string {
    if (name == "HOME") return "/home/u";
    if (name == "A") return "x";
    if (name == "A_B1") return "y";
    return "";
  };
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"$HOME/data", "/home/u/data"},
      {"${A}b", "xb"},
      {"$A_B1.txt", "y.txt"},
      {"$UNSET|", "|"},
      {"\\$A", "$A"},
      {"$(id)", "$(id)"},
      {"`id`", "`id`"},
      {"cost $", "cost $"},
      {"${A", "${A"},
      {"$1", "$1"},
      {"${}", "${}"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(subst_shell_var(c.in, lookup), c.out) << c.in;
}

// An ESC '[' sequence up to and including its final letter is removed. A trailing ESC or an
// unfinished ESC '[' is dropped, ESC followed by another character drops both bytes, and tabs and
// newlines stay.
TEST(StripColorCodes, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32mok", "ok"},
      {"plain text", "plain text"},
      {"a\x1b[2Kb", "ab"},
      {"end\x1b", "end"},
      {"x\x1b[", "x"},
      {"\x1b"
       "cR",
       "R"},
      {"tab\tkept\n", "tab\tkept\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_color_codes(c.in), c.out);
}

// append_left puts its second argument in front of the first. file_exists is also true for a
// directory.
TEST(SmallServices, AppendLeftFileExistsLiveMessage) {
  EXPECT_EQ(append_left("body", "export SAMPLE_PHASE=1\n"), "export SAMPLE_PHASE=1\nbody");
  TempDir dir;
  EXPECT_TRUE(file_exists(dir.path()));
  EXPECT_TRUE(file_exists(dir.write("f", "x")));
  EXPECT_FALSE(file_exists(dir.path() + "/missing"));
  spk::LiveMessage live;
  EXPECT_EQ(live.msgType, 2);
  EXPECT_EQ(live.msgName, "Live Notification");
}

// The estimator answers true by default. A budget of 2 gives exactly two more trues, then false,
// and set_estimator_enabled overrides the budget. Every call is counted: 7 calls, so 7 queries.
TEST_F(EngineServices, EstimatorAnswersTrueKMoreTimes) {
  EXPECT_TRUE(g_metricsEstimator.enabled());
  engine_control::set_estimator_budget(2);
  EXPECT_TRUE(g_metricsEstimator.enabled());
  EXPECT_TRUE(g_metricsEstimator.enabled());
  EXPECT_FALSE(g_metricsEstimator.enabled());
  EXPECT_FALSE(g_metricsEstimator.enabled());
  engine_control::set_estimator_enabled(true);
  EXPECT_TRUE(g_metricsEstimator.enabled());
  engine_control::set_estimator_enabled(false);
  EXPECT_FALSE(g_metricsEstimator.enabled());
  EXPECT_EQ(engine_control::estimator_queries(), 7);
}

// The default output directory ends in '/', so callers append file names to it directly.
TEST_F(EngineServices, Parameters) {
  EXPECT_EQ(Parameters::get_shell_command(), "/bin/sh");
  EXPECT_EQ(Parameters::get_shell_timeout(), 30);
  EXPECT_EQ(Parameters::get_out_directory().back(), '/');
  engine_control::set_out_directory("/tmp/out/");
  engine_control::set_shell_command("/bin/bash --norc");
  engine_control::set_shell_timeout(7);
  EXPECT_EQ(Parameters::get_out_directory() + "nats.json", "/tmp/out/nats.json");
  EXPECT_EQ(Parameters::get_shell_command(), "/bin/bash --norc");
  EXPECT_EQ(Parameters::get_shell_timeout(), 7);
}

// A signal is both kept as "task: message" and logged as an error with "unexpected exception"
// inserted.
TEST_F(EngineServices, TaskQueueLogsAndKeepsSignals) {
  g_taskQueue.signal(std::make_exception_ptr(RuntimeException("lost")), "NATSSubscriber::handle_subscription");
  EXPECT_THAT(engine_control::signalled_tasks(), ElementsAre("NATSSubscriber::handle_subscription: lost"));
  EXPECT_THAT(error_logs(), ElementsAre("NATSSubscriber::handle_subscription: unexpected exception: lost"));
}

// Any client of the bus can make a request server signal: only the latest are kept, all counted.
TEST_F(EngineServices, TaskQueueKeepsTheLatestSignalsOnly) {
  // Signals 0 to 999 are sent. With only 100 kept, the first kept is 1000 - 100 = 900.
  for (int i = 0; i < 1000; ++i)
    g_taskQueue.signal(std::make_exception_ptr(RuntimeException(std::to_string(i))), "task");
  const auto kept = engine_control::signalled_tasks();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "task: 900");
  EXPECT_EQ(kept.back(), "task: 999");
  EXPECT_EQ(engine_control::signalled_task_count(), 1000);
}

// Paths are resolved under the root set here. A write replaces the whole content ("1\n" becomes
// "0"), and a write to a missing file returns false.
TEST_F(EngineServices, FileAccessorReadsAndWritesUnderTheRoot) {
  TempDir root;
  root.write("/proc/sys/kernel/nmi_watchdog", "1\n");
  engine_control::set_fs_root(root.path());
  EXPECT_EQ(g_pfs.read("/proc/sys/kernel/nmi_watchdog"), "1\n");
  EXPECT_TRUE(g_pfs.write("/proc/sys/kernel/nmi_watchdog", "0"));
  EXPECT_EQ(g_pfs.read("/proc/sys/kernel/nmi_watchdog"), "0");
  EXPECT_FALSE(g_pfs.write("/proc/sys/kernel/missing", "0"));
  try {
    g_pfs.read("/proc/sys/kernel/missing");
    FAIL() << "no exception";
  } catch (const FileIOException& e) {
    // The reason text is the system error message for the failed read.
    EXPECT_STREQ(e.what(), "cannot read /proc/sys/kernel/missing: No such file or directory");
  }
}

// Only regular files of a sane size are read: a crafted root must neither hold the reader nor
// fill the memory.
TEST_F(EngineServices, FileAccessorReadsOnlyRegularFilesOfASaneSize) {
  TempDir root;
  const std::string fifo = root.file("proc/fifo");
  // mkfifo and symlink create no parent directories, so writing this file first makes proc exist.
  root.write("/proc/kept", "");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", root.file("proc/zero").c_str()), 0);
  const std::string huge = root.write("/proc/huge", "");
  // (16 << 20) + 1 = 16777217, one byte over the 16777216 cap in the error text.
  ASSERT_EQ(::truncate(huge.c_str(), (16 << 20) + 1), 0);  // sparse: no disk taken
  engine_control::set_fs_root(root.path());
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/proc/fifo", "cannot read /proc/fifo: not a regular file"},
      {"/proc/zero", "cannot read /proc/zero: not a regular file"},
      {"/proc", "cannot read /proc: not a regular file"},
      {"/proc/huge", "cannot read /proc/huge: file is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    // A reader held in open() is let go by a writer, so the test ends either way.
    auto read = std::async(std::launch::async, [&] {
      try {
        g_pfs.read(c.path);
        return std::string("no exception");
      } catch (const FileIOException& e) {
        return std::string(e.what());
      }
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": the reader waits";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    // The symlink to /dev/zero is followed and still refused, as is the directory.
    EXPECT_EQ(read.get(), c.error);
  }
}

// The writer is held to regular files too: a FIFO must not hold it, a device must not take the
// text.
TEST_F(EngineServices, FileAccessorWritesOnlyRegularFiles) {
  TempDir root;
  const std::string fifo = root.file("proc/fifo");
  root.write("/proc/kept", "");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", root.file("proc/null").c_str()), 0);
  engine_control::set_fs_root(root.path());
  for (const char* path : {"/proc/fifo", "/proc/null", "/proc"}) {
    SCOPED_TRACE(path);
    // Each write runs on its own thread so a blocked open() shows up as a timeout. Writes through
    // the symlink to /dev/null and to the directory must also return false.
    auto written = std::async(std::launch::async, [&] { return g_pfs.write(path, "0"); });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the writer waits";
      // A reader lets the writer's open() go on, so the test ends either way.
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      written.wait();
      ::close(reader);
    }
    EXPECT_FALSE(written.get());
  }
}

// Points the filesystem root at a temporary directory, so ProcFS reads the test's own file
// contents.
class ProcFSFiles : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engine_control::set_fs_root(root_.path());
  }
  TempDir root_;
};

// Labels and values are parsed per file format. meminfo: the name before ':', value not scaled
// from kB. stat: cpu lines expand into ten named fields, and other lines take their first number
// (intr 99). interrupts: the per-CPU counts are summed (44 + 6 = 50, 1 + 2 = 3). sockstat:
// "section.key" pairs. netstat: a header line paired with a value line. dev: eight rx and eight tx
// fields after two header lines. diskstats: the device name after major and minor numbers.
TEST_F(ProcFSFiles, LabelsAndValuesPerFileFormat) {
  struct Case {
    const char* path;
    const char* content;
    std::vector<std::string> labels;
    std::vector<double> values;
  } cases[] = {
      {"/proc/meminfo",
       "MemTotal:       16000 kB\nMemFree:  12 kB\nHugePages_Total:   0\n",
       {"MemTotal", "MemFree", "HugePages_Total"},
       {16000, 12, 0}},
      {"/proc/vmstat", "nr_free_pages 100\npgfault 7\n", {"nr_free_pages", "pgfault"}, {100, 7}},
      {"/proc/stat",
       "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\nintr 99 1 2\nctxt 5\nbtime 6\nprocesses 7\n"
       "procs_running 1\nprocs_blocked 0\nsoftirq 40 1 2\n",
       {"cpu.user",      "cpu.nice",        "cpu.system",  "cpu.idle",       "cpu.iowait",   "cpu.irq",
        "cpu.softirq",   "cpu.steal",       "cpu.guest",   "cpu.guest_nice", "cpu0.user",    "cpu0.nice",
        "cpu0.system",   "cpu0.idle",       "cpu0.iowait", "cpu0.irq",       "cpu0.softirq", "cpu0.steal",
        "cpu0.guest",    "cpu0.guest_nice", "intr",        "ctxt",           "btime",        "processes",
        "procs_running", "procs_blocked",   "softirq"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 99, 5, 6, 7, 1, 0, 40}},
      {"/proc/interrupts",
       "           CPU0       CPU1\n  0:         44          6   IO-APIC   2-edge      timer\n"
       "NMI:          1          2   Non-maskable interrupts\nERR:          0\n",
       {"0", "NMI", "ERR"},
       {50, 3, 0}},
      {"/proc/net/sockstat",
       "sockets: used 120\nTCP: inuse 5 orphan 0 tw 2\n",
       {"sockets.used", "TCP.inuse", "TCP.orphan", "TCP.tw"},
       {120, 5, 0, 2}},
      {"/proc/net/netstat",
       "TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 3 4\nIpExt: InOctets\nIpExt: 1000\n",
       {"TcpExt.SyncookiesSent", "TcpExt.SyncookiesRecv", "IpExt.InOctets"},
       {3, 4, 1000}},
      {"/proc/net/dev",
       "Inter-|   Receive |  Transmit\n face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
       "    lo: 10 2 0 0 0 0 0 0 10 2 0 0 0 0 0 0\n",
       {"lo.rx_bytes", "lo.rx_packets", "lo.rx_errs", "lo.rx_drop", "lo.rx_fifo", "lo.rx_frame", "lo.rx_compressed",
        "lo.rx_multicast", "lo.tx_bytes", "lo.tx_packets", "lo.tx_errs", "lo.tx_drop", "lo.tx_fifo", "lo.tx_colls",
        "lo.tx_carrier", "lo.tx_compressed"},
       {10, 2, 0, 0, 0, 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0}},
      {"/proc/diskstats",
       "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n",
       {"sda.reads_completed", "sda.reads_merged", "sda.sectors_read", "sda.time_reading_ms", "sda.writes_completed",
        "sda.writes_merged", "sda.sectors_written", "sda.time_writing_ms", "sda.ios_in_progress", "sda.time_io_ms",
        "sda.weighted_time_io_ms", "sda.discards_completed", "sda.discards_merged", "sda.sectors_discarded",
        "sda.time_discarding_ms", "sda.flushes_completed", "sda.time_flushing_ms", "sda.field18"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
  };
  // One reader serves every format, and each path is reread after the test writes it.
  ProcFS reader;
  for (const auto& c : cases) {
    root_.write(c.path, c.content);
    EXPECT_EQ(reader.get_v_labels(c.path), c.labels) << c.path;
    EXPECT_EQ(reader.get_v(c.path), c.values) << c.path;
  }
}

// num_sockets counts distinct physical ids (0 and 1: 2). num_cpus counts processors (3). num_cores
// counts distinct (physical id, core id) pairs: (0,0), (1,0), (1,1) = 3.
TEST_F(ProcFSFiles, CachedValuesAndErrors) {
  root_.write("/proc/cpuinfo",
              "processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\nprocessor\t: 1\nphysical id\t: 1\ncore id\t: 0\n\n"
              "processor\t: 2\nphysical id\t: 1\ncore id\t: 1\n");
  ProcFS reader;
  EXPECT_EQ(reader.get_cached_value("/proc/cpuinfo", "num_sockets"), 2);
  EXPECT_EQ(reader.get_cached_value("/proc/cpuinfo", "num_cpus"), 3);
  EXPECT_EQ(reader.get_cached_value("/proc/cpuinfo", "num_cores"), 3);
  root_.write("/proc/cpuinfo", "processor\t: 0\n");  // cached: the first answer stays
  EXPECT_EQ(reader.get_cached_value("/proc/cpuinfo", "num_sockets"), 2);
  // A new reader has no cache, so it parses the rewritten file.
  EXPECT_EQ(ProcFS().get_cached_value("/proc/cpuinfo", "num_sockets"), 1);  // no physical id: one socket
  // An unknown key throws RuntimeException, while a missing file throws FileIOException.
  EXPECT_THROW(reader.get_cached_value("/proc/cpuinfo", "bogus"), RuntimeException);
  root_.write("/proc/meminfo", "MemTotal: 2048 kB\n");
  EXPECT_EQ(reader.get_cached_value("/proc/meminfo", "MemTotal"), 2048);
  EXPECT_THROW(reader.get_v("/proc/net/missing"), FileIOException);
  EXPECT_THROW(reader.get_v_labels("/proc/net/missing"), FileIOException);
}

// Runs against the real /proc of the host, checking only that label and value counts agree and
// that known entries are present.
TEST_F(EngineServices, ProcFSReadsTheRealFilesOfThisMachine) {
  ProcFS reader;
  for (const char* path : {"/proc/interrupts", "/proc/vmstat", "/proc/net/sockstat", "/proc/net/netstat",
                           "/proc/meminfo", "/proc/diskstats", "/proc/stat", "/proc/net/dev"}) {
    auto labels = reader.get_v_labels(path);
    auto values = reader.get_v(path);
    EXPECT_EQ(labels.size(), values.size()) << path;  // may differ by a line that came or went; rare
  }
  EXPECT_THAT(reader.get_v_labels("/proc/meminfo"), ::testing::Contains("MemTotal"));
  EXPECT_GE(reader.get_cached_value("/proc/cpuinfo", "num_sockets"), 1);
}

}  // namespace
