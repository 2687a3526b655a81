// Base behaviour of the plug-in contract, compiled into every plug-in.
#include "sdk/metrics_plugin.h"

void MetricsPlugin::set_metric_parameter(const std::string& metric, const std::string&, const std::string&) {
  plugin_error(metric + " metric does not expect parameters");
}

void MetricsPlugin::sample_system(MetricsPluginData*, int) {}
void MetricsPlugin::sample_cpu(MetricsPluginData*, unsigned int, int) {}
void MetricsPlugin::sample_socket(MetricsPluginData*, unsigned int, int) {}
MetricsPlugin::~MetricsPlugin() = default;

void plugin_error(const std::string& text) {
  logger->error(text);
  throw RuntimeErrorException(text);
}

void plugin_assert_failed(std::string_view source, int line, std::string_view text) {
  std::string message = concat_text("[", source, ":", line, "] assertion failed: ", text);
  logger->error(message);
  throw PanicException(std::move(message));
}

extern "C" void destroy_object(MetricsPlugin* plugin) {
  delete plugin;
}
