#pragma once

// Plug-ins are compiled with hidden visibility. Everything the engine process provides is
// declared with default visibility so that references from a plug-in stay undefined and are
// bound to the engine's definitions when the plug-in is loaded.
#define KNARVEL_ENGINE_API __attribute__((visibility("default")))

// The two entry points a plug-in exports.
#define KNARVEL_PLUGIN_EXPORT __attribute__((visibility("default")))

// The engine's spk layer: probe-tavrell carries and exports it, the engine holds the same layer.
// Its names keep default visibility in every copy, so that a loaded copy binds to the process's
// instance (one connection, one channel registry per process).
#define KNARVEL_SPK_API __attribute__((visibility("default")))
