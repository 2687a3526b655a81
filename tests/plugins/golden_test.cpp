// The golden runner: probe-host, run as a child the way a user runs it, on every golden case of
// every listed plug-in (tests/fixtures/plugins/<name>/<case>.probe, whose standard output must
// be <case>.expect byte for byte) and on every plug-in's sample (plugins/<name>/sample.probe),
// which must configure every one of its fields without a refusal. Plug-ins come from the list
// in plugins/CMakeLists.txt and cases from their folders, both when the test runs, so a new
// plug-in or case needs no edit here.
//
// Every run happens in a network namespace of its own (only a loopback device), so nothing
// leaves the machine: a sample of a plug-in whose service is not reachable from here may end
// in its unreachable-host error. Its mount namespace has one host thermal zone of a known type
// at 45 degrees Celsius (a tmpfs over /sys/class/thermal), the same on every machine, for the
// plug-ins that read the host's temperature. The namespaces belong to a user namespace, which the
// kernel grants no perf events: a plug-in that needs them is refused its object there, and its
// windows are sampled by its own tests instead.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/lines.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/thermal_zones.h"

namespace fs = std::filesystem;

namespace {

const std::string kCasesDir = std::string(KNARVEL_SOURCE_DIR) + "/tests/fixtures/plugins";

std::vector<std::string> listed_plugins() {
  std::vector<std::string> names;
  std::stringstream in(LISTED_PLUGINS);
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) names.push_back(name);
  return names;
}

// The files of dir with this extension, in name order.
std::vector<fs::path> files_with(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().extension() == extension) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class Golden : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = testsupport::RunProgram(testsupport::WithThermalZones({}, {"true"}, "-rmn"));
    if (probe.status != 0) GTEST_SKIP() << "no network and mount namespace available (unshare -rmn): " << probe.err;
  }

  // probe-host with probe-<name> on a script, in a network namespace of its own, with the
  // thermal zone; with a root, the engine's files come from that tree from the start.
  static testsupport::ProgramResult run(const std::string& name, const fs::path& script, const fs::path& root = {}) {
    std::vector<std::string> command = {PROBE_HOST, std::string(KNARVEL_PRODUCT_DIR) + "/probe-" + name + ".so",
                                        script.string()};
    if (!root.empty()) command.insert(command.end(), {"-e", "root " + root.string()});
    return testsupport::RunProgram(testsupport::WithThermalZones({{0, "x86_pkg_temp\n", "45000\n"}}, command, "-rmn"));
  }
};

TEST_F(Golden, EveryCaseGivesItsExpectedOutput) {
  for (const auto& name : listed_plugins()) {
    for (const auto& probe : files_with(fs::path(kCasesDir) / name, ".probe")) {
      SCOPED_TRACE(probe.string());
      fs::path expect = probe;
      expect.replace_extension(".expect");
      // A missing .expect would pass whatever the plug-in prints.
      if (!fs::is_regular_file(expect)) {
        ADD_FAILURE() << expect << " is missing";
        continue;
      }
      auto result = run(name, probe);
      EXPECT_EQ(result.out, testsupport::ReadFile(expect));
      EXPECT_EQ(result.err, "");
      // 0 when every command could be run, 1 when one could not (an "error" line says so).
      bool refused = false;
      for (const auto& line : testsupport::SplitLines(result.out)) refused |= starts_with(line, "error ");
      EXPECT_EQ(result.status, refused ? 1 : 0);
    }
  }
}

// Cases belong to a listed plug-in and come in pairs, so that none is silently left out.
TEST_F(Golden, EveryCaseFolderAndExpectationHasItsPlugInAndCase) {
  const auto names = listed_plugins();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kCasesDir, ec)) {
    if (!entry.is_directory()) continue;
    const std::string folder = entry.path().filename().string();
    EXPECT_NE(std::find(names.begin(), names.end(), folder), names.end())
        << entry.path() << " holds cases of a plug-in that plugins/CMakeLists.txt does not list";
    for (const auto& expect : files_with(entry.path(), ".expect")) {
      fs::path probe = expect;
      probe.replace_extension(".probe");
      EXPECT_TRUE(fs::is_regular_file(probe)) << expect << " has no " << probe.filename();
    }
  }
}

// A sample sets every field of its plug-in, then samples a window. Configuring must raise no
// exception and log no error; after that, an exception or error line is accepted only for a
// service that cannot be reached from here: a line that says "unreachable" (or probe-prometheus's
// "metric access failure"), or one that the sample quotes in its comments as what it ends in
// without its service (a comment line that is exactly that output line). A plug-in that refuses
// to start here says why.
TEST_F(Golden, EverySampleConfiguresEveryField) {
  for (const auto& name : listed_plugins()) {
    const fs::path sample = fs::path(KNARVEL_SOURCE_DIR) / "plugins" / name / "sample.probe";
    SCOPED_TRACE(sample.string());
    ASSERT_TRUE(fs::is_regular_file(sample)) << "every plug-in has a sample.probe";
    std::set<std::string> documented;
    for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(sample.string()))) {
      const size_t text = line.find_first_not_of("# ");
      if (starts_with(line, "#") && text != std::string::npos) documented.insert(line.substr(text));
    }
    // A plug-in that would otherwise read (or switch) this machine's settings runs its sample
    // on the captured tree sample_root beside its cases.
    const fs::path root = fs::path(kCasesDir) / name / "sample_root";
    auto result = run(name, sample, fs::is_directory(root) ? root : fs::path());
    EXPECT_EQ(result.err, "");
    auto lines = testsupport::SplitLines(result.out);
    ASSERT_FALSE(lines.empty());
    // A plug-in whose devices cannot be opened from here (probe-msr) or that the sandbox is
    // refused (probe-perf) makes no object: it must say why at start, and nothing of its
    // sample can run.
    const auto made = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return starts_with(l, "created"); });
    if (made != lines.end() && *made == "created null") {
      EXPECT_TRUE(std::any_of(lines.begin(), made, [](const auto& l) { return starts_with(l, "log error "); }))
          << "no object and no reason: " << result.out;
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.out;
    ASSERT_NE(made, lines.end()) << result.out;
    EXPECT_EQ(*made, "created");
    std::string command;
    int fields = 0;
    bool window = false;
    for (const auto& line : lines) {
      if (starts_with(line, "command ")) {
        command = line.substr(8);
        fields += starts_with(command, "\"set ");
        window |= starts_with(command, "\"window");
        continue;
      }
      const bool failure = starts_with(line, "exception ") || starts_with(line, "log error ") ||
                           starts_with(line, "log critical ") || starts_with(line, "error ");
      if (!failure) continue;
      // A plug-in that takes no fields (proc, perf, pvtc, msr) refuses every "set" with its own
      // text; its sample shows that once instead of configuring fields.
      if (starts_with(command, "\"set ") && line.find(" metric does not expect parameters") != std::string::npos)
        continue;
      if (starts_with(command, "\"set "))
        ADD_FAILURE() << "configuring was refused: " << command << ": " << line;
      else  // probe-prometheus says "metric access failure" where the others say "unreachable"
        EXPECT_TRUE(line.find("unreachable") != std::string::npos ||
                    line.find("metric access failure") != std::string::npos || documented.count(line))
            << "after " << command << ": " << line;
    }
    EXPECT_GT(fields, 0) << "the sample sets no field (nor shows that its plug-in takes none)";
    EXPECT_TRUE(window) << "the sample samples no window";
  }
}

}  // namespace
