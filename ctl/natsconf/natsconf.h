#pragma once
// nats.json and nats.conf in the work directory, the NATS URL formed from them, and the
// start of the product's NATS server program.
//
// Every operation exists in two forms: one taking the settings record (whose global part
// names the work directory), and one taking the work directory itself.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/error.h"

namespace natsconf {

// Used whenever nats.json cannot be read or does not parse. Loopback, not every interface:
// the bus has no authentication.
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr std::uint64_t kDefaultPort = 4222;

inline constexpr const char* kJsonFileName = "nats.json";
inline constexpr const char* kConfFileName = "nats.conf";
// A nats.json longer than this counts as unreadable (it holds a host and a port).
inline constexpr std::size_t kMaxJsonFileSize = 64u << 10;
// The server program, looked for in the product's executable directory.
inline constexpr const char* kServerProgram = "knarvel-nats-server";

// The contents of nats.json.
struct NatsConfiguration {
  std::string Host;
  std::uint64_t Port = 0;
};

struct StartResult {
  pid_t pid = 0;  // 0 on failure
  utils::Error err;
};

// ---- work-directory forms ----------------------------------------------------------------

// Never fails: the defaults stand in for a missing, unreadable or broken nats.json. Only a
// regular file of at most kMaxJsonFileSize bytes is read.
NatsConfiguration LoadNatsConfigIn(const std::string& work_dir);
// Writes nats.json, then nats.conf (each whole, by a temporary file and a rename). The first
// write error is returned; a failed nats.json leaves nats.conf untouched. A host that could
// change the meaning of nats.conf (anything but letters, digits and . - _ : [ ] %) is refused
// before either file is written.
utils::Error SaveNatsConfigIn(const std::string& work_dir, const std::string& host, std::uint64_t port);
// "nats://" + host + ":" + port.
std::string NatsURLIn(const std::string& work_dir);
// Writes both files when nats.conf is absent, then starts
// <product_dir>/knarvel-nats-server -c <work_dir>/nats.conf with its standard streams on
// /dev/null and none of our other descriptors. Nothing waits for the child.
StartResult StartNatsServerIn(const std::string& work_dir, const std::string& product_dir);
// Same, with the product's executable directory.
StartResult StartNatsServerIn(const std::string& work_dir);

// The exact bytes of the two files.
std::string FormatNatsJson(const std::string& host, std::uint64_t port);
std::string FormatNatsConf(const std::string& host, std::uint64_t port);
// True for a host text that may be written into nats.conf.
bool IsSafeConfHost(const std::string& host);

// ---- settings-record forms -------------------------------------------------------------
// `Settings` is the settings record: its global part's WorkDirectory() is out_directory when
// set, else the user's default work directory.

template <class Settings>
NatsConfiguration LoadNatsConfig(const Settings& settings) {
  return LoadNatsConfigIn(settings.GlobalSettings.WorkDirectory());
}
template <class Settings>
utils::Error SaveNatsConfig(const Settings& settings, const std::string& host, std::uint64_t port) {
  return SaveNatsConfigIn(settings.GlobalSettings.WorkDirectory(), host, port);
}
template <class Settings>
std::string NatsURL(const Settings& settings) {
  return NatsURLIn(settings.GlobalSettings.WorkDirectory());
}
template <class Settings>
StartResult StartNatsServer(const Settings& settings) {
  return StartNatsServerIn(settings.GlobalSettings.WorkDirectory());
}

}  // namespace natsconf
