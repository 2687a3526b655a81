#pragma once

// Plug-ins are compiled with hidden visibility. Everything the engine process provides is
// declared with default visibility so that references from a plug-in stay undefined and are
// bound to the engine's definitions when the plug-in is loaded.
#define KNARVEL_ENGINE_API __attribute__((visibility("default")))

// The two entry points a plug-in exports.
#define KNARVEL_PLUGIN_EXPORT __attribute__((visibility("default")))
