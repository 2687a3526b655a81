// Reading rules, record contents, Save and the files Load must survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "test_util.h"
#include "utils/paths.h"

using settings::Config;
using settings::Load;

namespace {

// Shared with the fixture-driven load tests, so each named fixture here is the same file those
// tests load and compare against its .expect messages.
const std::string kFixtureDir = std::string(KNARVEL_SOURCE_DIR) + "/tests/fixtures/settings/load";

// Loads a file the test expects to load cleanly. A load error becomes a non-fatal failure that
// shows its text, and the test goes on with a default Config, so later checks fail on content
// instead of dereferencing an empty optional.
Config mustLoad(const std::string& path) {
  settings::LoadResult r = Load(path);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.config ? *r.config : Config{};
}

// Sets the umask for one scope.
class Umask {
 public:
  // ::umask returns the mask it replaces; old_ keeps it so the destructor can put it back. The
  // mask is process-wide, so while an Umask lives, every file the code creates gets exactly the
  // mode bits it asks for.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// An empty file gives a default-constructed Config, and a record with no out_directory has
// utils::WorkDirectory() as its work directory.
TEST(SettingsLoad, EmptyFileIsEmptyRecordWithDefaultWorkDirectory) {
  Config c = mustLoad(kFixtureDir + "/ok_empty.yaml");
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(settings::WorkDirectory(c), utils::WorkDirectory());
}

TEST(SettingsLoad, WorkloadNullIsNoWorkload) {
  Config c = mustLoad(kFixtureDir + "/ok_workload_null.yaml");
  EXPECT_FALSE(c.Workload.has_value());
  EXPECT_EQ(c.GlobalSettings.Url, "https://svc.example");
}

// With an out_directory given, settings::WorkDirectory returns it as written.
TEST(SettingsLoad, OutDirectoryIsWorkDirectory) {
  Config c = mustLoad(kFixtureDir + "/ok_no_workload.yaml");
  EXPECT_EQ(settings::WorkDirectory(c), "/data/out");
  EXPECT_EQ(c.StagesSettings.Readiness.Duration, std::chrono::seconds(90));
  EXPECT_EQ(c.StagesSettings.Readiness.MinSamples, 3u);
}

TEST(SettingsLoad, FullRecord) {
  Config c = mustLoad(kFixtureDir + "/ok_full.yaml");
  const auto& g = c.GlobalSettings;
  EXPECT_EQ(g.OutDirectory, "/var/lib/knarvel");
  EXPECT_EQ(g.CredentialsFile, "creds.yaml");
  EXPECT_EQ(g.Url, "https://svc.example:8443");
  EXPECT_EQ(g.Token, "tok");
  ASSERT_TRUE(g.Device);
  EXPECT_EQ(*g.Device, (settings::Device{"g-1", "d-1", "abc"}));
  const auto& s = c.StagesSettings;
  EXPECT_EQ(s.Readiness, (settings::Stage{std::chrono::seconds(90), 10, 2, 5}));
  EXPECT_EQ(s.Optimization.Duration, std::chrono::hours(1));
  EXPECT_EQ(s.Validation.Duration, std::chrono::minutes(90));
  ASSERT_TRUE(c.Workload);
  const auto& w = *c.Workload;
  EXPECT_EQ(w.Kind, "async");
  ASSERT_TRUE(w.Run);
  EXPECT_EQ(w.Run->Command, "./load.sh");
  EXPECT_EQ(w.Run->SampleAfter, "30s");
  EXPECT_EQ(w.Run->Stop, "./stop.sh");
  ASSERT_TRUE(w.Run->AbortCondition);
  EXPECT_EQ(w.Run->AbortCondition->Condition, "errors > 5");
  EXPECT_EQ(w.Run->AbortCondition->AttemptEvery, "10s");
  ASSERT_TRUE(w.OnConfigChange);
  EXPECT_EQ(w.OnConfigChange->Command, "./reload.sh");
  EXPECT_EQ(w.Attachments, (std::vector<std::string>{"/etc/app.conf", "42"}));
  EXPECT_FALSE(w.Parallel);
}

// The legacy sync keys fill a Run block in the order Command, Timeout, SampleAfter, Stop,
// AbortCondition: start_command becomes Command, timeout becomes Timeout and stop_command becomes
// Stop, with no sample_after and no abort condition. The legacy fields themselves keep their
// values.
TEST(SettingsLoad, LegacySyncGetsRunBlockAndKeepsItsKeys) {
  Config c = mustLoad(kFixtureDir + "/ok_legacy_sync.yaml");
  ASSERT_TRUE(c.Workload && c.Workload->Run);
  const auto& w = *c.Workload;
  EXPECT_EQ(*w.Run, (settings::CommandDefinition{"./bench.sh", "10m", "", "pkill bench", std::nullopt}));
  EXPECT_EQ(w.StartCommand, "./bench.sh");
  EXPECT_EQ(w.StopCommand, "pkill bench");
  EXPECT_EQ(w.Timeout, "10m");
}

// An empty kind still counts as sync for IsSync(), but unlike "sync" it gets no Run block.
TEST(SettingsLoad, EmptyKindGetsNoRunBlock) {
  Config c = mustLoad(kFixtureDir + "/ok_empty_kind_start_command.yaml");
  ASSERT_TRUE(c.Workload);
  EXPECT_FALSE(c.Workload->Run);
  EXPECT_TRUE(c.Workload->IsSync());
}

// Kind sync with a parallel block and no legacy keys still gets a Run block, with every field
// empty.
TEST(SettingsLoad, SyncParallelGetsRunBlockFromEmptyLegacyKeys) {
  Config c = mustLoad(kFixtureDir + "/ok_sync_parallel_no_start.yaml");
  ASSERT_TRUE(c.Workload && c.Workload->Run && c.Workload->Parallel);
  EXPECT_EQ(*c.Workload->Run, settings::CommandDefinition{});
  EXPECT_EQ(c.Workload->Parallel->NumWorkers, 4);
}

// Fields that hold text keep the scalar as written. 0x10 stays "0x10" and not 16, 007 keeps its
// zeros, true stays "true", and ~ or null become "". Quotes around 'quoted: text' are removed, and
// the colon inside stays.
TEST(SettingsLoad, NumbersAndBooleansWhereTextIsExpectedStayAsWritten) {
  TempDir dir;
  std::string p = WriteIn(dir, "settings.yaml",
                          "global_settings:\n"
                          "  out_directory: 0x10\n"
                          "  web_service_url: 1.50\n"
                          "  web_service_token: true\n"
                          "  web_credentials_filename: ~\n"
                          "workload:\n"
                          "  kind: sync\n"
                          "  start_command: 007\n"
                          "  timeout: 1e3\n"
                          "  stop_command: 'quoted: text'\n"
                          "  attachments: [1, false, null, \"\"]\n");
  Config c = mustLoad(p);
  EXPECT_EQ(c.GlobalSettings.OutDirectory, "0x10");
  EXPECT_EQ(c.GlobalSettings.Url, "1.50");
  EXPECT_EQ(c.GlobalSettings.Token, "true");
  EXPECT_EQ(c.GlobalSettings.CredentialsFile, "");
  ASSERT_TRUE(c.Workload);
  EXPECT_EQ(c.Workload->StartCommand, "007");
  EXPECT_EQ(c.Workload->Timeout, "1e3");
  EXPECT_EQ(c.Workload->StopCommand, "quoted: text");
  EXPECT_EQ(c.Workload->Attachments, (std::vector<std::string>{"1", "false", "", ""}));
}

// Numeric fields read the scalar as a number. A bare 1500 duration counts nanoseconds, min_samples
// reaches 18446744073709551615 (UINT64_MAX), 0x10 gives 16, and +7 gives 7. A negative duration
// parses, with -1m30s giving -90s. A quoted "0" and a ~ leave validation equal to a default Stage,
// and num_workers is signed, so it keeps -3.
TEST(SettingsLoad, NumbersReadInTheirFields) {
  TempDir dir;
  std::string p = WriteIn(dir, "settings.yaml",
                          "stages:\n"
                          "  readiness:\n"
                          "    duration: 1500\n"
                          "    min_samples: 18446744073709551615\n"
                          "    min_configs: 0x10\n"
                          "    configs_without_improvement: +7\n"
                          "  optimization:\n"
                          "    duration: -1m30s\n"
                          "  validation:\n"
                          "    duration: \"0\"\n"
                          "    min_samples: ~\n"
                          "workload:\n"
                          "  kind: sync\n"
                          "  parallel:\n"
                          "    mode: local\n"
                          "    num_workers: -3\n");
  Config c = mustLoad(p);
  const auto& s = c.StagesSettings;
  EXPECT_EQ(s.Readiness.Duration, std::chrono::nanoseconds(1500));
  EXPECT_EQ(s.Readiness.MinSamples, UINT64_MAX);
  EXPECT_EQ(s.Readiness.MinConfigs, 16u);
  EXPECT_EQ(s.Readiness.ConfigsWithoutImprovement, 7u);
  EXPECT_EQ(s.Optimization.Duration, -std::chrono::seconds(90));
  EXPECT_EQ(s.Validation, settings::Stage{});
  ASSERT_TRUE(c.Workload && c.Workload->Parallel);
  EXPECT_EQ(c.Workload->Parallel->NumWorkers, -3);
}

// Files that are not settings at all end with one message and no crash or hang.
TEST(SettingsLoad, HostileFiles) {
  TempDir dir;
  // Every case must fail with a single-line message that begins with the file's path; an expect
  // text adds an exact match.
  struct Case {
    std::string name;
    std::string content;
    std::string expect;  // exact message; "{path}" stands for the path
  };
  std::string deep;
  // Produces 3000 "a:" lines whose indentation cycles from 0 to 399 spaces, so block nesting
  // climbs to 400 levels and drops back to 0, seven and a half times over.
  for (int i = 0; i < 3000; ++i) deep += std::string(static_cast<size_t>(i % 400), ' ') + "a:\n";
  // Produces the alias bomb: a holds 10 scalars, and each of b through k holds ten aliases of the
  // previous anchor. a expands to 10, b to 100, and k to 10^11 scalars, so a loader that expanded
  // aliases naively would not finish.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  // The explicit count 37 covers "global_settings:\n" (17), "  out_directory: " (17), "/a" (2) and
  // the NUL (1). Without a count the string would stop before the NUL.
  std::vector<Case> cases = {
      {"nested_flow", std::string(100000, '[') + "\n", ""},
      {"alias_cycle", "workload: &w [*w]\n", "{path} [line 1] workload: workload: invalid syntax"},
      {"alias_bomb", bomb, "{path} workload: invalid syntax"},
      {"nul_bytes", std::string("global_settings:\n  out_directory: /a\0b\n", 37), ""},
      {"deep_blocks", deep, ""},
  };
  for (const auto& c : cases) {
    std::string p = WriteIn(dir, c.name, c.content);
    settings::LoadResult r = Load(p);
    ASSERT_TRUE(r.err) << c.name;
    // rfind with position 0 finds p only at the start, so 0 means the message begins with the
    // path.
    EXPECT_EQ(r.err.text().rfind(p, 0), 0u) << c.name << ": " << r.err.text();
    EXPECT_EQ(r.err.text().find('\n'), std::string::npos) << c.name << ": " << r.err.text();
    if (!c.expect.empty()) {
      std::string want = c.expect;
      // 6 is the length of "{path}", which is replaced by the real path of the written file.
      want.replace(want.find("{path}"), 6, p);
      EXPECT_EQ(r.err.text(), want) << c.name;
    }
  }
}

// A fixed seed makes every run write the same 200 files of 0 to 2047 bytes. A file may load
// without error. When it does not, the message must begin with the path and carry no record.
TEST(SettingsLoad, RandomBinaryNeverCrashes) {
  TempDir dir;
  std::mt19937 rng(20261213);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(static_cast<size_t>(rng() % 2048), '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xff);
    std::string p = WriteIn(dir, "bin" + std::to_string(round), bytes);
    settings::LoadResult r = Load(p);
    if (r.err) {
      EXPECT_EQ(r.err.text().rfind(p, 0), 0u) << r.err.text();
      EXPECT_FALSE(r.config);
    }
  }
}

TEST(SettingsLoad, FilesThatCannotBeRead) {
  TempDir dir;
  std::string missing = dir.file("missing.yaml");
  std::string writeOnly = WriteIn(dir, "write-only.yaml", "global_settings: {}\n");
  // 0200 lets the owner write the file but not read it.
  ASSERT_EQ(::chmod(writeOnly.c_str(), 0200), 0);
  std::string directory = dir.file("a-directory");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  std::string huge = dir.file("huge.yaml");
  {
    std::string chunk = "# padding padding padding padding padding padding padding padding\n";
    std::string text;
    while (text.size() <= settings::MaxSettingsFileSize) text += chunk;
    testsupport::WriteFile(huge, text);
  }
  std::string fifo = dir.file("fifo.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    std::string path;
    std::string message;
  };
  // With an empty path, the "settings file" message has nothing between "file" and the colon.
  // Missing, unreadable and unspecified files fail with a "permissions error". A directory and an
  // oversized file get past that and fail when read, with a "read" message.
  const std::vector<Case> cases = {
      {"", "settings file : permissions error: not specified"},
      {missing, "settings file " + missing + ": permissions error: doesn't exist"},
      {writeOnly, "settings file " + writeOnly + ": permissions error: not readable"},
      {directory, "read " + directory + ": is a directory"},
      {huge, "read " + huge + ": file is larger than " + std::to_string(settings::MaxSettingsFileSize) + " bytes"},
  };
  for (const auto& c : cases) {
    settings::LoadResult r = Load(c.path);
    EXPECT_EQ(r.err.text(), c.message);
    EXPECT_FALSE(r.config);
  }
  // A FIFO without a writer reads as an empty file instead of blocking.
  settings::LoadResult r = Load(fifo);
  EXPECT_FALSE(r.err) << r.err.text();
}

TEST(SettingsLoad, UnreadableDespiteModeBitsGivesReadError) {
  // Root passes permission checks whatever the mode bits, so open would not be refused.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  std::string p = WriteIn(dir, "settings.yaml", "global_settings: {}\n");
  // Unlike the 0200 file above, this one is not reported as "not readable" in advance. The refusal
  // comes from open itself, and the message says so.
  ASSERT_EQ(::chmod(p.c_str(), 0044), 0);  // others may read, the owner may not
  settings::LoadResult r = Load(p);
  EXPECT_EQ(r.err.text(), "open " + p + ": permission denied");
}

// ---- Save ----

Config fullRecord() {
  // The values look like YAML nulls, numbers, booleans, comments or keys. The round trip proves
  // Save quotes them, so each loads back as the same text.
  Config c;
  c.GlobalSettings.OutDirectory = "/data/out dir";
  c.GlobalSettings.CredentialsFile = "creds.yaml";
  c.GlobalSettings.Url = "https://svc.example:8443/api";
  c.GlobalSettings.Token = "eyJ.tok:en#x";
  c.GlobalSettings.Device = settings::Device{"null", "123", "~"};
  c.StagesSettings.Readiness = {std::chrono::seconds(90), 1, 2, 3};
  // Validation keeps a 1500 ns duration and the largest configs_without_improvement, so duration
  // formatting and 64-bit counts must round-trip exactly.
  c.StagesSettings.Validation = {std::chrono::nanoseconds(1500), 0, 0, UINT64_MAX};
  settings::Definition w;
  w.Kind = "async";
  w.Run = settings::CommandDefinition{"./run.sh --flag \"x\"", "", "30s", "kill -TERM $PID",
                                      settings::AbortDefinition{"a: b", "true"}};
  // A line break inside a command must survive Save and Load unchanged.
  w.OnConfigChange = settings::CommandDefinition{"line one\nline two", "", "", "", std::nullopt};
  // Texts a careless writer would lose or turn into a file that no reader takes back: control
  // characters, DEL, C1 controls, the characters YAML 1.1 reads as line breaks (U+0085,
  // U+2028, U+2029) and a byte order mark.
  w.Attachments = {"- dash",
                   "#hash",
                   "",
                   " lead",
                   "trail ",
                   "ünïcode",
                   "tab\there",
                   "'single'",
                   "0o17",
                   ".inf",
                   std::string("nul\0inside", 11),
                   "crlf\r\nline",
                   "ends in cr\r",
                   "\r",
                   "bell\a esc\x1b",
                   "del\x7f",
                   "c1 \xc2\x80 \xc2\x9f",
                   "nel\xc2\x85line",
                   "ls\xe2\x80\xa8ps\xe2\x80\xa9",
                   "\xef\xbb\xbf"
                   "bom",
                   "\xef\xbf\xbd",
                   "ü and \x01",
                   "a: b # c",
                   "\"dq\"",
                   "multi\n\nline\n",
                   "  \n  "};
  c.Workload = w;
  return c;
}

TEST(SettingsSave, RoundTripGivesTheSameRecord) {
  TempDir dir;
  std::vector<Config> records;
  records.push_back(Config{});
  records.push_back(fullRecord());
  Config parallel;
  parallel.Workload = settings::Definition{};
  parallel.Workload->Kind = "";  // "sync" would gain a run block from the legacy conversion
  parallel.Workload->Parallel = settings::ParallelDefinition{"ssh", {"h1", "10"}, 0};
  parallel.Workload->StartCommand = "./a";
  records.push_back(parallel);
  for (size_t i = 0; i < records.size(); ++i) {
    std::string p = dir.file("round" + std::to_string(i) + ".yaml");
    // Save returns an error value that converts to false on success.
    ASSERT_FALSE(records[i].Save(p)) << i;
    settings::LoadResult r = Load(p);
    ASSERT_FALSE(r.err) << r.err.text() << "\n" << ReadFile(p);
    EXPECT_EQ(*r.config, records[i]) << ReadFile(p);
  }
}

// Text that cannot be written as it is (not UTF-8, or a noncharacter the writer would turn
// into U+FFFD) is refused by Save, which leaves the file as it was.
TEST(SettingsSave, TextThatCannotBeWrittenIsRefused) {
  TempDir dir;
  std::string p = WriteIn(dir, "s.yaml", "global_settings: {}\n");
  const std::string notUtf8 = "yaml: the text of \"signature\" is not valid UTF-8";
  const std::string nonchar = "yaml: the text of \"signature\" holds U+FFFE or U+FFFF, which cannot be written";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff\xfe", notUtf8},          // bytes that start no character
      {"\xc3", notUtf8},              // a character cut short
      {"\xc0\xaf", notUtf8},          // an overlong form
      {"\xed\xa0\x80", notUtf8},      // a surrogate
      {"\xf4\x90\x80\x80", notUtf8},  // past U+10FFFF
      {"\xef\xbf\xbe", nonchar},
      {"\xef\xbf\xbf", nonchar},
  };
  for (const auto& [bad, message] : cases) {
    Config c;
    // The bad bytes go into the device signature, which is why each expected message names
    // "signature".
    c.GlobalSettings.Device = settings::Device{"g", "d", "sig" + bad};
    EXPECT_EQ(c.Save(p).text(), message);
    // A refused Save leaves the previous content in place.
    EXPECT_EQ(ReadFile(p), "global_settings: {}\n");
  }
}

TEST(SettingsSave, LegacyRecordSavesToAFileThatLoadsBackTheSame) {
  TempDir dir;
  for (const char* name : {"ok_legacy_sync", "ok_sync_parallel_no_start"}) {
    Config first = mustLoad(kFixtureDir + "/" + name + ".yaml");
    std::string p = dir.file(std::string(name) + ".yaml");
    ASSERT_FALSE(first.Save(p));
    // A Run block that was derived from legacy keys is not written back. Loading the saved file
    // derives the same block again, and the whole record comes back equal.
    EXPECT_EQ(ReadFile(p).find("run:"), std::string::npos) << ReadFile(p);
    settings::LoadResult again = Load(p);
    ASSERT_FALSE(again.err) << again.err.text() << "\n" << ReadFile(p);
    EXPECT_EQ(*again.config, first);
  }
}

TEST(SettingsSave, KeyOrderAndOmittedKeys) {
  TempDir dir;
  Config c;
  c.GlobalSettings.Url = "https://svc";
  c.GlobalSettings.Device = settings::Device{};
  c.StagesSettings.Optimization.MinConfigs = 4;
  c.Workload = settings::Definition{};
  c.Workload->Kind = "sync";
  c.Workload->Run = settings::CommandDefinition{"./a", "5m", "", "", std::nullopt};
  c.Workload->Parallel = settings::ParallelDefinition{"local", {}, 2};
  std::string p = dir.file("s.yaml");
  ASSERT_FALSE(c.Save(p));
  // Keys come out in a fixed order. Empty text fields are left out, but a present device is
  // written with all three fields, and an empty text is written as "". Readiness and validation,
  // left at their defaults, are absent, while optimization is written with all four fields. A
  // present workload is written with every key, down to an empty attachments list.
  EXPECT_EQ(ReadFile(p),
            "global_settings:\n"
            "  web_service_url: https://svc\n"
            "  device:\n"
            "    guid: \"\"\n"
            "    device_id: \"\"\n"
            "    signature: \"\"\n"
            "stages:\n"
            "  optimization:\n"
            "    duration: 0s\n"
            "    min_samples: 0\n"
            "    min_configs: 4\n"
            "    configs_without_improvement: 0\n"
            "workload:\n"
            "  kind: sync\n"
            "  parallel:\n"
            "    mode: local\n"
            "    num_workers: 2\n"
            "  run:\n"
            "    command: ./a\n"
            "    timeout: 5m\n"
            "    sample_after: \"\"\n"
            "    stop: \"\"\n"
            "  start_command: \"\"\n"
            "  stop_command: \"\"\n"
            "  timeout: \"\"\n"
            "  attachments: []\n");

  Config none;
  ASSERT_FALSE(none.Save(p));
  // A default record saves as an empty flow mapping.
  EXPECT_EQ(ReadFile(p), "{}\n");
}

TEST(SettingsSave, ModeOfNewAndExistingFiles) {
  TempDir dir;
  // A mask of 0 lets the checks see the mode bits Save asks for, not bits reduced by the test
  // runner's umask.
  Umask mask(0);
  Config c;
  c.GlobalSettings.Url = "https://svc";
  std::string fresh = dir.file("new.yaml");
  ASSERT_FALSE(c.Save(fresh));
  // A file that did not exist is created 0644.
  EXPECT_EQ(ModeOf(fresh), 0644u);

  std::string existing = WriteIn(dir, "old.yaml", "a much longer previous content that must go away entirely\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  ASSERT_FALSE(c.Save(existing));
  // An existing file keeps its own mode, and its longer old content is gone entirely.
  EXPECT_EQ(ModeOf(existing), 0640u);
  EXPECT_EQ(ReadFile(existing), "global_settings:\n  web_service_url: https://svc\n");

  settings::Config bad;
  utils::Error err = bad.Save(dir.file("no/such/dir/s.yaml"));
  // Save does not create missing directories; the failure is reported from open.
  EXPECT_EQ(err.text(), "open " + dir.file("no/such/dir/s.yaml") + ": no such file or directory");
}

TEST(SettingsSave, PrivateFileIsOwnerOnlyAndReplacedWhole) {
  TempDir dir;
  // Without a mask, the 0700 and 0600 checks below reflect what SavePrivate sets itself.
  Umask mask(0);
  Config c;
  c.GlobalSettings.Url = "https://svc";
  c.GlobalSettings.Token = "secret-token";
  c.GlobalSettings.Device = settings::Device{"g", "d", "s"};

  // The work directory does not exist yet: it is made for the owner alone.
  std::string work = dir.file(".ostrivan");
  std::string creds = work + "/credentials.yaml";
  ASSERT_FALSE(c.SavePrivate(creds));
  // The missing parent directory is created 0700 and the file 0600, and the file loads back equal.
  EXPECT_EQ(ModeOf(work), 0700u);
  EXPECT_EQ(ModeOf(creds), 0600u);
  EXPECT_EQ(mustLoad(creds), c);

  // An older file readable by others is replaced by an owner-only one.
  ASSERT_EQ(::chmod(creds.c_str(), 0644), 0);
  c.GlobalSettings.Token = "newer";
  ASSERT_FALSE(c.SavePrivate(creds));
  // A file that others could read becomes owner-only again on the next SavePrivate.
  EXPECT_EQ(ModeOf(creds), 0600u);
  EXPECT_EQ(mustLoad(creds).GlobalSettings.Token, "newer");

  // Nothing but the file is left in the directory.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(work)) {
    (void)e;
    ++entries;
  }
  // After two saves the directory holds only the credentials file, so no other file is left beside
  // it.
  EXPECT_EQ(entries, 1u);

  // Only one level is created.
  std::string deep = dir.file("a/b/credentials.yaml");
  utils::Error err = c.SavePrivate(deep);
  // Only the file's own parent directory is created. With a/ missing as well, mkdir of a/b fails
  // and names that path.
  EXPECT_EQ(err.text(), "mkdir " + dir.file("a/b") + ": no such file or directory");
}

// ---- durations ----

TEST(SettingsDuration, ParseAndFormat) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    bool ok;
    int64_t ns;
  };
  // A number needs a unit, except for 0 and -0, and "1d" fails because days are not a unit. The
  // limits are exact. 2562047h is 9223369200 s; adding 47m (2820 s) and 16 s gives 9223372036 s,
  // and with .854775807 s that is INT64_MAX ns. One nanosecond more fails, while the negative form
  // reaches INT64_MIN.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"90s", true, 90'000'000'000},
      {"1m30s", true, 90'000'000'000},
      {"1.5h", true, 5'400'000'000'000},
      {"+2ms", true, 2'000'000},
      {"-1.5us", true, -1'500},
      {"3\xC2\xB5s", true, 3'000},
      {"3\xCE\xBCs", true, 3'000},
      {"1h2m3s4ms5us6ns", true, 3'723'004'005'006},
      {".5s", true, 500'000'000},
      {"5.s", true, 5'000'000'000},
      {"2562047h47m16.854775807s", true, INT64_MAX},
      {"-2562047h47m16.854775808s", true, INT64_MIN},
      {"2562047h47m16.854775808s", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"90", false, 0},
      {"1d", false, 0},
      {"1.s5", false, 0},
      {".s", false, 0},
      {"1m 30s", false, 0},
      {"99999999999999999999ns", false, 0},
  };
  for (const auto& c : cases) {
    nanoseconds d{0};
    std::string why;
    bool ok = settings::ParseDuration(c.text, d, why);
    EXPECT_EQ(ok, c.ok) << c.text << " " << why;
    // On failure the output duration is not checked; only a non-empty reason is required.
    if (c.ok) {
      EXPECT_EQ(d.count(), c.ns) << c.text;
    } else {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }

  // Formatting writes 0 as "0s" and trims trailing zeros from fractions. An hour is written with
  // its minutes and seconds, as "1h0m0s", and a minus sign leads negative values.
  const std::vector<std::pair<int64_t, std::string>> formats = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5\xC2\xB5s"},
      {2'000'000, "2ms"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {-90'000'000'000, "-1m30s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : formats) {
    EXPECT_EQ(settings::FormatDuration(nanoseconds(ns)), text);
    nanoseconds back{0};
    std::string why;
    // Each formatted text must parse back to the same nanosecond count, so FormatDuration and
    // ParseDuration agree even at INT64_MIN and INT64_MAX.
    ASSERT_TRUE(settings::ParseDuration(text, back, why)) << text << " " << why;
    EXPECT_EQ(back.count(), ns) << text;
  }
}

}  // namespace
