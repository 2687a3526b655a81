// destroy_object, the same for every plug-in; knarvel_plugin() compiles it into each one.
#include "sdk/metrics_plugin.h"

extern "C" void destroy_object(MetricsPlugin* plugin) {
  delete plugin;
}
