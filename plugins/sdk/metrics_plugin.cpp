// destroy_object, the same for every plug-in; compiled once and linked into each one.
#include "sdk/metrics_plugin.h"

extern "C" void destroy_object(MetricsPlugin* plugin) { delete plugin; }
