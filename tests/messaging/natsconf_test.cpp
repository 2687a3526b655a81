// nats.json and nats.conf: reading with its fall-backs, exact writing, and the server start.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "natsconf/natsconf.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using natsconf::LoadNatsConfigIn;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;
using namespace std::string_literals;

// One row of the load table: a label printed on failure, the bytes to place in nats.json (an empty
// optional means no file is created), and the Host and Port that LoadNatsConfigIn must return.
struct LoadCase {
  const char* what;
  std::optional<std::string> json;  // none: no file
  std::string host;
  std::uint64_t port;
};

TEST(NatsConfLoad, Table) {
  const std::string dh = natsconf::kDefaultHost;
  const std::uint64_t dp = natsconf::kDefaultPort;
  // Keys match whatever their case, and a later key overrides an earlier one. Port accepts only
  // non-negative JSON integers that fit in 64 bits: 18446744073709551615 (2^64-1) loads, while
  // 18446744073709551616, -1, -0, 1.0 and 1e3 all give the defaults.
  const LoadCase cases[] = {
      {"missing", std::nullopt, dh, dp},
      {"both", R"({"host": "10.1.2.3", "port": 5222})", "10.1.2.3", 5222},
      {"only host", R"({"host": "127.0.0.1"})", "127.0.0.1", 0},
      {"only port", R"({"port": 4223})", "", 4223},
      {"empty object", "{}", "", 0},
      {"keys in other case", R"({"HOST": "h", "Port": 7})", "h", 7},
      {"later key wins", R"({"host": "a", "HOST": "b"})", "b", 0},
      {"other keys ignored", R"({"x": [1, {"host": 5}], "host": "h", "port": 1, "y": null})", "h", 1},
      {"null values leave fields alone", R"({"host": null, "port": null})", "", 0},
      {"top-level null", "null", "", 0},
      {"largest port", R"({"port": 18446744073709551615})", "", 18446744073709551615ull},
      {"not JSON", "host: x", dh, dp},
      {"empty file", "", dh, dp},
      {"trailing text", R"({"host": "h", "port": 1} x)", dh, dp},
      {"two values", R"({"host": "h"} {})", dh, dp},
      {"top-level array", R"([{"host": "h"}])", dh, dp},
      {"top-level string", R"("h")", dh, dp},
      {"port as string", R"({"host": "h", "port": "4222"})", dh, dp},
      {"negative port", R"({"host": "h", "port": -1})", dh, dp},
      {"minus zero port", R"({"port": -0})", dh, dp},
      {"fractional port", R"({"port": 1.0})", dh, dp},
      {"exponent port", R"({"port": 1e3})", dh, dp},
      {"port beyond 64 bits", R"({"port": 18446744073709551616})", dh, dp},
      {"host as number", R"({"host": 1, "port": 1})", dh, dp},
      {"host as object", R"({"host": {}, "port": 1})", dh, dp},
      {"port as bool", R"({"host": "h", "port": true})", dh, dp},
      // The parser would stop at a NUL byte: what follows it must still spoil the document.
      {"NUL then garbage", "{\"host\":\"127.0.0.1\",\"port\":14231}\0garbage"s, dh, dp},
      {"NUL at the end", "{\"host\":\"127.0.0.1\",\"port\":14231}\0"s, dh, dp},
      {"NUL then a second value", "{\"host\":\"h\"}\0{\"port\":1}"s, dh, dp},
      {"NUL inside a string", "{\"host\":\"a\0b\",\"port\":1}"s, dh, dp},
  };
  // Each case gets a fresh directory, so no case can see a nats.json that another case left
  // behind.
  for (const LoadCase& c : cases) {
    TempDir dir;
    if (c.json) WriteFile(dir.file("nats.json"), *c.json);
    const natsconf::NatsConfiguration got = LoadNatsConfigIn(dir.path());
    // The label streamed after each expectation names the failing row, because the loop itself has
    // no other trace.
    EXPECT_EQ(got.Host, c.host) << c.what;
    EXPECT_EQ(got.Port, c.port) << c.what;
  }
}

// Whatever stands in the place of nats.json, reading it ends at once and without taking much
// memory; what is not a regular file of a sane size counts as unreadable.
TEST(NatsConfLoad, UnreadableFilesGiveTheDefaults) {
  // This document loads when it is read, so a default result below shows that the file was
  // refused, not that its text failed to parse.
  const std::string valid = R"({"host": "10.9.9.9", "port": 1})";
  struct Case {
    const char* what;
    // Turns the given path into the entry under test: a directory, a FIFO, a link, or a file that
    // is too large.
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"a link to /dev/urandom", [](const std::string& p) { std::filesystem::create_symlink("/dev/urandom", p); }},
      {"a dangling link", [](const std::string& p) { std::filesystem::create_symlink(p + ".absent", p); }},
      {"a sparse file of 1 GiB",
       [&](const std::string& p) {
         WriteFile(p, valid);
         // The valid document stays at the front, and the file grows to 2^30 bytes (1 GiB) of
         // holes, so only its size can cause the refusal.
         std::filesystem::resize_file(p, 1ull << 30);
       }},
      {"a valid document padded beyond the cap",
       [&](const std::string& p) { WriteFile(p, valid + std::string(natsconf::kMaxJsonFileSize, ' ')); }},
  };
  // Each iteration uses a new TempDir and builds its entry at exactly the path the loader opens.
  for (const Case& c : cases) {
    // Labels every failure in this iteration with the case's name.
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir.file("nats.json"));
    const natsconf::NatsConfiguration got = LoadNatsConfigIn(dir.path());
    EXPECT_EQ(got.Host, natsconf::kDefaultHost);
    EXPECT_EQ(got.Port, natsconf::kDefaultPort);
  }

  // A FIFO that a writer holds open (data may come at any time) is not waited for either.
  TempDir dir;
  const std::string fifo = dir.file("nats.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // On Linux, opening a FIFO with O_RDWR does not wait for a reader. The descriptor also keeps a
  // writer attached, so a reader of the FIFO would wait for more data instead of reaching end of
  // file.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The valid document is already in the pipe, yet the host is still the default: the FIFO is
  // refused for what it is, not for what it holds.
  ASSERT_EQ(::write(writer, valid.data(), valid.size()), static_cast<ssize_t>(valid.size()));
  EXPECT_EQ(LoadNatsConfigIn(dir.path()).Host, natsconf::kDefaultHost);
  ::close(writer);

  // Up to the cap a document is read, padding and all; a link to a regular file is followed.
  TempDir dir2;
  // valid.size() plus (kMaxJsonFileSize - valid.size()) spaces makes a file of exactly
  // kMaxJsonFileSize bytes, which is still read. The padded case above is valid.size() bytes over
  // the cap and is refused.
  WriteFile(dir2.file("real.json"), valid + std::string(natsconf::kMaxJsonFileSize - valid.size(), ' '));
  std::filesystem::create_symlink(dir2.file("real.json"), dir2.file("nats.json"));
  EXPECT_EQ(LoadNatsConfigIn(dir2.path()).Host, "10.9.9.9");

  // A small regular file set to mode 0 cannot be opened by users other than root, so the loader
  // falls back to the defaults.
  TempDir dir3;
  WriteFile(dir3.file("nats.json"), valid);
  ::chmod(dir3.file("nats.json").c_str(), 0);
  if (::geteuid() != 0) {  // root reads it all the same
    EXPECT_EQ(LoadNatsConfigIn(dir3.path()).Port, natsconf::kDefaultPort);
  }
}

TEST(NatsConfURL, FromTheFileOrTheDefaults) {
  TempDir dir;
  EXPECT_EQ(natsconf::NatsURLIn(dir.path()), "nats://127.0.0.1:4222");
  WriteFile(dir.file("nats.json"), R"({"host": "127.0.0.1"})");
  EXPECT_EQ(natsconf::NatsURLIn(dir.path()), "nats://127.0.0.1:0");
  // Through the settings record: its global part names the work directory.
  struct Global {
    std::string dir;
    std::string WorkDirectory() const { return dir; }
  };
  // Local types with just the shape NatsURL reads, settings.GlobalSettings.WorkDirectory(). The
  // trailing slash on the directory still leads to the same nats.json.
  struct Settings {
    Global GlobalSettings;
  } settings{{dir.path() + "/"}};
  // Same file and same rules as NatsURLIn, so the result is the same URL.
  EXPECT_EQ(natsconf::NatsURL(settings), "nats://127.0.0.1:0");
}

TEST(NatsConfSave, WritesBothFilesByteForByte) {
  TempDir dir;
  // SaveNatsConfigIn returns an error value that is false on success, which is why success is
  // asserted with ASSERT_FALSE.
  ASSERT_FALSE(natsconf::SaveNatsConfigIn(dir.path(), "10.1.2.3", 5222));
  // The exact layouts: the JSON uses a four-space indent and has no final newline, and nats.conf
  // has one "key: value" line per field, each ending in a newline.
  const std::string json = "{\n    \"host\": \"10.1.2.3\",\n    \"port\": 5222\n}";
  const std::string conf = "host: 10.1.2.3\nport: 5222\n";
  EXPECT_EQ(ReadFile(dir.file("nats.json")), json);
  EXPECT_EQ(ReadFile(dir.file("nats.conf")), conf);
  // Again: the same bytes, no temporary files left behind.
  ASSERT_FALSE(natsconf::SaveNatsConfigIn(dir.path(), "10.1.2.3", 5222));
  EXPECT_EQ(ReadFile(dir.file("nats.json")), json);
  EXPECT_EQ(ReadFile(dir.file("nats.conf")), conf);
  // The loop counts every directory entry. After two saves there must be exactly two, nats.json
  // and nats.conf, so nothing used while writing may remain.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
  // What was written reads back.
  EXPECT_EQ(LoadNatsConfigIn(dir.path()).Host, "10.1.2.3");
  // The written JSON loads back through the same reader, port 5222 included.
  EXPECT_EQ(LoadNatsConfigIn(dir.path()).Port, 5222u);
  // FormatNatsJson produces the same text that is written to nats.json.
  EXPECT_EQ(natsconf::FormatNatsJson("0.0.0.0", 4222), "{\n    \"host\": \"0.0.0.0\",\n    \"port\": 4222\n}");
}

TEST(NatsConfSave, NewFilesGet0664LessTheUmaskAndOldFilesKeepTheirMode) {
  TempDir dir;
  // A new file gets 0664 minus the umask: 0664 & ~022 = 0644. The umask is process-wide, so it is
  // restored straight after the call.
  const mode_t old_mask = ::umask(022);
  ASSERT_FALSE(natsconf::SaveNatsConfigIn(dir.path(), "h", 1));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("nats.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.file("nats.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  TempDir dir2;
  // With umask 0 nothing is removed, so nats.conf is created with 0664.
  const mode_t old_mask2 = ::umask(0);
  ASSERT_FALSE(natsconf::SaveNatsConfigIn(dir2.path(), "h", 1));
  ::umask(old_mask2);
  ASSERT_EQ(::stat(dir2.file("nats.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);

  ::chmod(dir.file("nats.conf").c_str(), 0600);
  // Rewriting an existing 0600 nats.conf changes its contents but keeps its 0600 mode.
  ASSERT_FALSE(natsconf::SaveNatsConfigIn(dir.path(), "h2", 2));
  ASSERT_EQ(::stat(dir.file("nats.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(dir.file("nats.conf")), "host: h2\nport: 2\n");
}

TEST(NatsConfSave, WriteErrors) {
  TempDir dir;
  const std::string missing = dir.file("absent");
  // The directory does not exist, so the first file, nats.json, fails to open, and the error text
  // names that path.
  utils::Error err = natsconf::SaveNatsConfigIn(missing, "h", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + missing + "/nats.json: no such file or directory");

  // nats.json cannot be written: nats.conf stays as it was.
  TempDir dir2;
  WriteFile(dir2.file("nats.conf"), "old");
  // A non-empty directory in nats.json's place cannot be written as a file. The save fails, and
  // nats.conf still reads "old", so a failure on nats.json stops the save before nats.conf is
  // touched.
  std::filesystem::create_directory(dir2.file("nats.json"));
  WriteFile(dir2.file("nats.json/keep"), "x");
  EXPECT_TRUE(natsconf::SaveNatsConfigIn(dir2.path(), "h", 1));
  EXPECT_EQ(ReadFile(dir2.file("nats.conf")), "old");
}

TEST(NatsConfSave, HostsThatWouldRewriteTheServerConfigurationAreRefused) {
  // Each refused host contains a newline, '#', '}', a space, a quote or ';', any of which would
  // change the meaning of nats.conf. The refusal comes before either file is written.
  for (const char* host : {"127.0.0.1\nport: 1", "h # c", "h}", "a b", "\"h\"", "h;x"}) {
    TempDir dir;
    utils::Error err = natsconf::SaveNatsConfigIn(dir.path(), host, 1);
    EXPECT_TRUE(err) << host;
    EXPECT_FALSE(std::filesystem::exists(dir.file("nats.json"))) << host;
    EXPECT_FALSE(std::filesystem::exists(dir.file("nats.conf"))) << host;
  }
  // Accepted hosts: the empty string, IPv4, IPv6, a bracketed IPv6 with a zone, and names with
  // '-', '.' and '_'.
  for (const char* host : {"", "0.0.0.0", "::1", "[fe80::1%eth0]", "my-host.example_1"}) {
    TempDir dir;
    EXPECT_FALSE(natsconf::SaveNatsConfigIn(dir.path(), host, 1)) << host;
  }
}

// A stand-in server program that records how it was started and ends at once.
void WriteRecordingServer(const std::string& product_dir) {
  const std::string path = product_dir + "/knarvel-nats-server";
  // The script writes to "$2.started", which sits next to the conf path given after -c. It records
  // the argument count, the first two arguments, its open descriptors and the targets of fds 0 and
  // 2. It writes a temporary file and then mv's it, so a reader never sees half a file. The file
  // is made executable below.
  WriteFile(path,
            "#!/bin/sh\n"
            "out=\"$2.started\"\n"
            "{ echo \"args:$#:$1:$2\"; ls /proc/$$/fd | tr '\\n' ' '; echo;\n"
            "  readlink /proc/$$/fd/0 /proc/$$/fd/2; } > \"$out.tmp\"\n"
            "mv \"$out.tmp\" \"$out\"\n");
  ::chmod(path.c_str(), 0755);
}

// The script finishes its mv before it exits, so once waitpid returns, the .started file is
// complete.
void Reap(pid_t pid) {
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(NatsServerStart, WritesMissingFilesAndStartsTheProgramWithOnlyItsStreams) {
  TempDir work, product;
  WriteRecordingServer(product.path());
  // Only nats.json exists here, so the start must first write nats.conf from it.
  WriteFile(work.file("nats.json"), R"({"host": "127.0.0.9", "port": 4999})");
  // A descriptor that a careless start would hand to the child.
  const int leak = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // Requiring 3 or more makes sure this is not one of the standard streams, so its number showing
  // up in the child's descriptor list would mean it was inherited.
  ASSERT_GE(leak, 3);

  const natsconf::StartResult r = natsconf::StartNatsServerIn(work.path(), product.path());
  ::close(leak);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_GT(r.pid, 0);
  Reap(r.pid);

  EXPECT_EQ(ReadFile(work.file("nats.conf")), "host: 127.0.0.9\nport: 4999\n");
  const std::string started = ReadFile(work.file("nats.conf.started"));
  // Exactly two arguments: "-c" and the full path of nats.conf.
  EXPECT_NE(started.find("args:2:-c:" + work.file("nats.conf") + "\n"), std::string::npos) << started;
  // tr puts a space after each descriptor number, and the leaked one is at least 3 so a space
  // comes before it too. This search matches only the whole number.
  EXPECT_EQ(started.find(" " + std::to_string(leak) + " "), std::string::npos) << started;
  // Both stdin and stderr point at /dev/null.
  EXPECT_NE(started.find("/dev/null\n/dev/null\n"), std::string::npos) << started;
}

// An existing nats.conf is used as it stands: its port 1 is kept, and no nats.json is created from
// it.
TEST(NatsServerStart, ExistingConfIsUsedAsItIs) {
  TempDir work, product;
  WriteRecordingServer(product.path());
  WriteFile(work.file("nats.conf"), "host: 127.0.0.1\nport: 1\n");
  const natsconf::StartResult r = natsconf::StartNatsServerIn(work.path(), product.path());
  ASSERT_FALSE(r.err) << r.err.text();
  Reap(r.pid);
  EXPECT_FALSE(std::filesystem::exists(work.file("nats.json")));
  EXPECT_EQ(ReadFile(work.file("nats.conf")), "host: 127.0.0.1\nport: 1\n");
}

TEST(NatsServerStart, Failures) {
  TempDir product;
  WriteRecordingServer(product.path());
  // No work directory: the write error, nothing started.
  const std::string missing = product.file("no-such-dir");
  // The failed write of nats.json comes back with pid 0, and the missing directory is not created.
  natsconf::StartResult r = natsconf::StartNatsServerIn(missing, product.path());
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.err.text(), "open " + missing + "/nats.json: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(product.file("no-such-dir")));

  // No server program.
  TempDir work, empty;
  // The product directory has no program, so spawning fails with the fork/exec error and pid 0.
  r = natsconf::StartNatsServerIn(work.path(), empty.path());
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.err.text(), "fork/exec " + empty.file("knarvel-nats-server") + ": no such file or directory");

  // A host in nats.json that would add configuration is not written into nats.conf.
  TempDir work2;
  // The JSON escape \n turns into a real newline in the host, which would add an authorization
  // line to nats.conf. The start is refused and no nats.conf is written.
  WriteFile(work2.file("nats.json"), "{\"host\": \"127.0.0.1\\nauthorization: {}\", \"port\": 1}");
  r = natsconf::StartNatsServerIn(work2.path(), product.path());
  EXPECT_EQ(r.pid, 0);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(std::filesystem::exists(work2.file("nats.conf")));
}

// The files come first: when the program's directory cannot be found (here: no /proc), they
// are written all the same before that error comes back.
TEST(NatsServerStart, FilesAreWrittenBeforeTheProgramIsLookedFor) {
  TempDir work;
  WriteFile(work.file("nats.json"), R"({"host": "127.0.0.7", "port": 4111})");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The namespace changes happen in a forked child, so the test process keeps its own mounts.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // A private mount namespace whose /proc is an empty tmpfs; the real /proc is untouched.
    const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    // Sent back unchanged when any namespace step fails, which makes the parent skip the test.
    std::string out = "skip";
    // Making / recursively private keeps the tmpfs over /proc from spreading back to the parent's
    // mounts.
    if (::unshare(flags) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0) {
      // Without a product directory argument, the call has to locate the program itself, and with
      // /proc empty that lookup fails.
      const natsconf::StartResult r = natsconf::StartNatsServerIn(work.path());
      // The pid and the error text travel to the parent as "pid|text". _exit then ends the child
      // without running the test framework's exit handlers.
      out = std::to_string(r.pid) + "|" + r.err.text();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The loop reads until end of file, which arrives once the child has exited and closed its end
  // of the pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  Reap(child);
  if (out == "skip") GTEST_SKIP() << "no private mount namespace here";
  // rfind at position 0 checks for a prefix: pid 0, then an error that begins with this text.
  EXPECT_EQ(out.rfind("0|failed getting knarvel service path", 0), 0u) << out;
  EXPECT_EQ(ReadFile(work.file("nats.conf")), "host: 127.0.0.7\nport: 4111\n");
}

TEST(NatsServerStart, StartsARealServerThatServesTheConfiguredAddress) {
  // An empty path means no nats-server binary was found, and the test is skipped.
  const std::string real = testsupport::FindNatsServer();
  if (real.empty()) GTEST_SKIP() << "nats-server is not installed";
  TempDir work, product;
  // The real binary is reached under the name the start looks for in the product directory.
  std::filesystem::create_symlink(real, product.file("knarvel-nats-server"));
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_FALSE(natsconf::SaveNatsConfigIn(work.path(), "127.0.0.1", port));

  const natsconf::StartResult r = natsconf::StartNatsServerIn(work.path(), product.path());
  ASSERT_FALSE(r.err) << r.err.text();
  bool up = false;
  // Polls up to 500 times, 10 ms apart, so the server has about 5 s to accept connections.
  for (int i = 0; i < 500 && !up; ++i) {
    up = testsupport::NatsAccepts("127.0.0.1", port);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ::kill(r.pid, SIGTERM);
  Reap(r.pid);
  EXPECT_TRUE(up);
}

}  // namespace
