// Every plug-in built with knarvel_plugin(): what it needs, what it exports, that it leaves the
// engine's logger to the process, and that a process with the engine services loads it with
// every symbol bound at once. Every plug-in of the list in plugins/CMakeLists.txt must be
// among them.
#include <dlfcn.h>
#include <fnmatch.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/metrics_plugin.h"
#include "support/engine_fixture.h"
#include "support/lines.h"
#include "support/run_program.h"

using testsupport::RecordingSink;
using testsupport::RunProgram;
using testsupport::SplitLines;

namespace {

struct PluginEntry {
  std::string target;
  std::string file;
  std::vector<std::string> extra_needed;
  std::vector<std::string> cxx_exports;
  std::vector<std::string> c_exports;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, separator))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::vector<PluginEntry> manifest() {
  std::vector<PluginEntry> entries;
  std::ifstream in(PLUGIN_MANIFEST);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (int i = 0; i < 5; ++i) {
      size_t end = line.find('|', start);
      fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      start = end == std::string::npos ? line.size() : end + 1;
    }
    entries.push_back({fields[0], fields[1], split(fields[2], ','), split(fields[3], ','), split(fields[4], ',')});
  }
  return entries;
}

std::string library_name(const std::string& needed) { return needed.substr(0, needed.find(".so")); }

TEST(PluginAbi, EveryBuiltPluginKeepsTheLoadingRules) {
  auto entries = manifest();
  ASSERT_FALSE(entries.empty());
  std::set<std::string> checked;
  for (const auto& plugin : entries) {
    SCOPED_TRACE(plugin.target);
    checked.insert(plugin.target);

    // NEEDED: the C and C++ runtime, the sanitizer runtimes in a sanitized build, and what
    // the plug-in's own description names, which must all be there and are found beside the
    // plug-in (RUNPATH $ORIGIN).
    std::set<std::string> allowed = {"libc", "libm", "libstdc++", "libgcc_s", "ld-linux-x86-64", "libpthread", "libdl"};
    if (KNARVEL_SANITIZED) allowed.insert({"libasan", "libubsan"});
    for (const auto& extra : plugin.extra_needed) allowed.insert(library_name(extra));
    auto dynamic = RunProgram({"readelf", "-d", "-W", plugin.file});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    std::set<std::string> needed;
    bool runpath_origin = false;
    for (const auto& line : SplitLines(dynamic.out)) {
      runpath_origin |= line.find("(RUNPATH)") != std::string::npos && line.find("[$ORIGIN") != std::string::npos;
      size_t open = line.find("Shared library: [");
      if (open == std::string::npos) continue;
      std::string name = line.substr(open + 17, line.find(']', open) - open - 17);
      needed.insert(name);
      EXPECT_TRUE(allowed.count(library_name(name))) << "NEEDED " << name;
    }
    EXPECT_FALSE(needed.empty());
    for (const auto& extra : plugin.extra_needed) EXPECT_TRUE(needed.count(extra)) << "not NEEDED: " << extra;
    if (!plugin.extra_needed.empty()) {
      EXPECT_TRUE(runpath_origin) << "no RUNPATH $ORIGIN";
    }

    // Exports: create_object and destroy_object, plus the C and C++ names the plug-in declares.
    auto defined = RunProgram({"nm", "-D", "-C", "--defined-only", plugin.file});
    ASSERT_EQ(defined.status, 0) << defined.err;
    std::set<std::string> exported;
    for (const auto& line : SplitLines(defined.out)) {
      auto words = split(line, ' ');
      if (words.size() < 3) continue;
      std::string name = line.substr(line.find(words[2], words[0].size() + words[1].size()));
      bool declared = name == "create_object" || name == "destroy_object";
      for (const auto& c_name : plugin.c_exports) declared |= name == c_name;
      // The patterns are the version script's globs over demangled names.
      for (const auto& pattern : plugin.cxx_exports) declared |= ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
      EXPECT_TRUE(declared) << "exported: " << name;
      exported.insert(name);
    }
    EXPECT_TRUE(exported.count("create_object"));
    EXPECT_TRUE(exported.count("destroy_object"));
    for (const auto& c_name : plugin.c_exports) EXPECT_TRUE(exported.count(c_name)) << "not exported: " << c_name;

    // The engine's logger is the process's.
    auto undefined = RunProgram({"nm", "-D", "--undefined-only", plugin.file});
    ASSERT_EQ(undefined.status, 0) << undefined.err;
    bool logger_undefined = false;
    for (const auto& line : SplitLines(undefined.out)) {
      auto words = split(line, ' ');
      logger_undefined |= words.size() == 2 && words[0] == "U" && words[1] == "logger";
    }
    EXPECT_TRUE(logger_undefined) << "logger is not left to the engine";

    // Loading binds every symbol against this process, which links the engine services.
    void* handle = ::dlopen(plugin.file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(handle, "create_object"), nullptr);
    EXPECT_NE(::dlsym(handle, "destroy_object"), nullptr);
    for (const auto& c_name : plugin.c_exports) EXPECT_NE(::dlsym(handle, c_name.c_str()), nullptr) << c_name;
    // Unloading is left out: plug-ins may leave threads of theirs running.
  }
  for (const auto& name : split(LISTED_PLUGINS, ','))
    EXPECT_TRUE(checked.count("probe-" + name)) << "the listed plug-in probe-" << name << " was not built";
}

TEST(PluginAbi, LoadedPluginWorksThroughTheContract) {
  void* handle = ::dlopen(TEST_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto create = reinterpret_cast<MetricsPlugin* (*)()>(::dlsym(handle, "create_object"));
  auto destroy = reinterpret_cast<void (*)(MetricsPlugin*)>(::dlsym(handle, "destroy_object"));
  ASSERT_NE(create, nullptr);
  MetricsPlugin* plugin = create();
  EXPECT_EQ(plugin->get_name(), "test");
  // An engine exception thrown inside the module is caught here by its engine class.
  EXPECT_THROW(plugin->set_metric_parameter("m", "value", ""), RuntimeErrorException);
  EXPECT_THROW(plugin->set_metric_parameter("m", "kind", "x"), PanicException);
  RecordingSink sink;
  EXPECT_THROW(plugin->sample_system(&sink, 1), RuntimeException);
  destroy(plugin);
}

}  // namespace
