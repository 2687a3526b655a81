#pragma once
// Ending the controller from any thread (the engine's log and exit relays run on NATS
// delivery threads): the log is flushed and the process ends at once, without running static
// destructors while other threads still use the objects they would destroy.
namespace controller {

[[noreturn]] void EndProcess(int code);

}  // namespace controller
