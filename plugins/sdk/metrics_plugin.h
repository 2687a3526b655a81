#pragma once

// The contract between the engine and a metric plug-in.
//
// A plug-in is a shared module that exports exactly two C functions: create_object (defined
// by each plug-in) and destroy_object (defined once here, in metrics_plugin.cpp, which
// knarvel_plugin() compiles into every plug-in). The engine calls, in order: create_object;
// any number of set_metric_parameter; for_each_metric; pairs of sample calls (phase 0 at the
// start of a measurement window, phase 1 at its end); destroy_object.

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/engine.h"
#include "sdk/visibility.h"

class MetricsPluginData;

class MetricsPlugin {
 public:
  // The record that accompanies every sample. Plug-ins with per-metric configuration derive
  // their own record from it and hand that record to the sink.
  struct Metric {
    Metric(std::string metric_name) : name(std::move(metric_name)) {}  // NOLINT: made from a name alone
    std::string name;
    bool aggregated = false;
    std::string normalize_by;
  };

  // Virtual operations, in this slot order. The class has no out-of-line virtual member, so
  // its type information is available wherever it is used (the engine included), not only in
  // the plug-in that carries the base code.
  // Base: error idiom with metric + " metric does not expect parameters".
  virtual void set_metric_parameter(const std::string& metric, const std::string& field, const std::string& value);
  virtual void sample_system(MetricsPluginData*, int) {}                // base: nothing
  virtual void sample_cpu(MetricsPluginData*, unsigned int, int) {}     // base: nothing
  virtual void sample_socket(MetricsPluginData*, unsigned int, int) {}  // base: nothing
  virtual void for_each_metric(const std::function<void(const std::string&)>& fn) = 0;
  virtual std::string get_name() = 0;
  virtual ~MetricsPlugin() = default;
};

// The engine's sample sink. Only valid during the call that passes it; it copies what it
// keeps of the record and the value.
class MetricsPluginData {
 public:
  virtual void report_value(const MetricsPlugin::Metric& metric, double value) = 0;  // NaN: no value
  virtual void report_text(const MetricsPlugin::Metric& metric, const std::string& value) = 0;
  virtual ~MetricsPluginData() = default;
};

extern "C" {
KNARVEL_PLUGIN_EXPORT MetricsPlugin* create_object();
// Deletes the object through its virtual destructor; null is ignored.
KNARVEL_PLUGIN_EXPORT void destroy_object(MetricsPlugin* plugin);
}

using create_object_fn = MetricsPlugin* (*)();
using destroy_object_fn = void (*)(MetricsPlugin*);

// Writes each argument in order into os with the stream's default formatting.
template <typename... Args>
void _concat(std::ostream& os, const Args&... args) {
  (os << ... << args);
}

// The same, into a new text.
template <typename... Args>
std::string concat_text(const Args&... args) {
  std::ostringstream os;
  _concat(os, args...);
  return os.str();
}

// Error idiom: log text at error level, then throw RuntimeErrorException(text).
[[noreturn]] inline void plugin_error(const std::string& text) {
  logger->error(text);
  throw RuntimeErrorException(text);
}

// Assertion idiom. source is the source name and line the line number that the message
// carries, both given by the caller: "[" + source + ":" + line + "] assertion failed: " + text
// is logged at error level and thrown as PanicException.
[[noreturn]] inline void plugin_assert_failed(std::string_view source, int line, std::string_view text) {
  std::string message = concat_text("[", source, ":", line, "] assertion failed: ", text);
  logger->error(message);
  throw PanicException(std::move(message));
}

inline void MetricsPlugin::set_metric_parameter(const std::string& metric, const std::string&, const std::string&) {
  plugin_error(metric + " metric does not expect parameters");
}

inline void plugin_assert(bool condition, std::string_view source, int line, std::string_view text) {
  if (!condition) plugin_assert_failed(source, line, text);
}
