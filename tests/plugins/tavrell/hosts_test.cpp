// One spk layer per process, in both kinds of host: this program holds the engine's copy of the
// layer and loads probe-tavrell, whose copy must then work on this program's connection and
// registry; probe-host holds no layer, and the plug-in's copy is the process's layer there.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/nats_peer.h"
#include "support/run_program.h"
#include "tavrell_test_support.h"

namespace tavrelltest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ProgramResult;
using testsupport::RecordingSink;

const std::string kLiveMessage = std::string("\x82\xa7msgType\x02\xa7msgName\xb1Live Notification", 36);

class Hosts : public TavrellTest {};

// In a fresh process: the plug-in stays loaded once loaded (its collector runs until the process
// ends) and its type stays defined.
TEST_F(Hosts, ALoadedPluginWorksOnTheHostsLayer) {
  const std::string url = server().url();
  EXPECT_IN_FRESH_PROCESS({
    CHILD_CHECK(Registry::create("host.made", 0) != nullptr);
    void* handle = ::dlopen(PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s\n", ::dlerror());
      ::_exit(1);
    }
    {
      // Loading the plug-in did not make its own registry over the host's.
      std::lock_guard lock(Registry::m_channel_lock);
      CHILD_CHECK(Registry::m_channels.count("host.made") == 1);
    }
    // The plug-in's own copy of the code sees the host's connection.
    auto plugin_is_available = reinterpret_cast<bool (*)()>(::dlsym(handle, "_ZN3spk17is_nats_availableEv"));
    auto create = reinterpret_cast<create_object_fn>(::dlsym(handle, "create_object"));
    auto destroy = reinterpret_cast<destroy_object_fn>(::dlsym(handle, "destroy_object"));
    if (plugin_is_available == nullptr || create == nullptr || destroy == nullptr) ::_exit(1);
    CHILD_CHECK(reinterpret_cast<void*>(plugin_is_available) != reinterpret_cast<void*>(&spk::is_nats_available));
    CHILD_CHECK(!plugin_is_available());
    CHILD_CHECK(spk::init(url));
    CHILD_CHECK(plugin_is_available());

    // A plug-in object receives through the host's connection and registry.
    MetricsPlugin* plugin = create();
    plugin->set_metric_parameter("loaded", "type", "duration");
    CHILD_CHECK(wait_for([] { return receive_subscribed("TavrMetricsCollector"); }, 5s));
    RecordingSink sink;
    {
      RepeatingPublisher publisher(url, "TavrMetricsCollector", metric_message("duration", "3.25"));
      plugin->sample_system(&sink, 0);
      CHILD_CHECK(publisher.wait_for_more(2));
      plugin->sample_system(&sink, 1);
    }
    CHILD_CHECK(sink.samples.size() == 1 && sink.samples[0].metric == "loaded" && sink.samples[0].text == "3.25");
    destroy(plugin);
    spk::stop();
  });
}

// probe-host with home as its HOME (so its out directory is home/.ostrivan/) and these arguments.
ProgramResult run_probe_host(const testsupport::TempDir& home, std::vector<std::string> args,
                             const std::string& input) {
  std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home.path(), PROBE_HOST, PLUGIN_FILE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, input);
}

void write_nats_json(const testsupport::TempDir& home, int port) {
  home.write(".ostrivan/nats.json", "{\n    \"host\": \"127.0.0.1\",\n    \"port\": " + std::to_string(port) + "\n}");
}

const char* const kScript =
    "set m kind tavrell\n"
    "set m type duration\n"
    "window 1\n";

TEST_F(Hosts, ProbeHostReportsAValueThatAPublisherSent) {
  testsupport::TempDir home;
  write_nats_json(home, server().port());
  testsupport::NatsSubscriber live(server().url(), "SystemLive");
  ASSERT_TRUE(live.ok());
  ProgramResult run;
  {
    RepeatingPublisher publisher(server().url(), "TavrMetricsCollector", metric_message("duration", "42.5"));
    run = run_probe_host(home, {"-"}, kScript);
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("log info \"probe-host: spk layer connected to nats://127.0.0.1:" +
                                 std::to_string(server().port()) + "\"\n"));
  EXPECT_THAT(run.out, HasSubstr("report_text metric=\"m\" aggregated=false normalize_by=\"\" text=\"42.5\"\n"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("exception")));
  // The layer's liveness went out from probe-host.
  EXPECT_EQ(live.Next(5s), kLiveMessage);
}

TEST_F(Hosts, ProbeHostGoesOnWithoutAServer) {
  testsupport::TempDir home;
  const int closed = testsupport::FreeLoopbackPort();
  write_nats_json(home, closed);
  ProgramResult run = run_probe_host(home, {"-"}, kScript);
  EXPECT_EQ(run.status, 0) << run.err;
  // The plug-in's object reports the missing connection while it is made.
  EXPECT_THAT(run.out, StartsWith("log warn \"probe-host: no NATS server answers; the spk layer stays unconnected\"\n"
                                  "log error \"TavrellPlugin::sample_collector: unexpected exception: TavrellPlugin: "
                                  "nats server is not available\"\n"
                                  "created\n"));
  EXPECT_THAT(run.out, HasSubstr("exception RuntimeException \"TavrellPlugin: expected single duration metric. "
                                 "actual number of metrics: 0\"\n"));

  // A nats.json that does not parse is reported, and the plug-in still runs.
  testsupport::WriteFile(home.path() + "/.ostrivan/nats.json", "{");
  run = run_probe_host(home, {"-e", "name"}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("log error \"probe-host: cannot read nats.json: "));
  EXPECT_THAT(run.out, HasSubstr("name \"tavrell\"\n"));
}

}  // namespace
}  // namespace tavrelltest
