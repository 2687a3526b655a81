#pragma once
// Records the command line fills: the run/stop command's CmdLine, the nats_server command's
// NatsConfig and each command's RestConfig.
#include <string>
#include <vector>

#include "settings/settings.h"

namespace config {

// Filled by the run command's flags; the stop command uses the same (empty) instance.
struct CmdLine {
  std::vector<std::string> Knobs;  // knobs files in command-line order
  bool Reset = false;
  std::string SessionId;  // filled with a random id by the run chain when empty
  std::string Settings;   // only passed on to the engine
  std::string Mode;  // "tune" when the run command is given no --mode
  std::string HttpPort;
};

// The process-wide instance shared by the run and stop commands.
CmdLine& ProcessCmdLine();

struct NatsConfig {
  bool Start = false;
  bool Killall = false;
  bool Kill = false;
  bool Status = false;
  bool Reset = false;
  std::string Host;
  std::string Port;
  int FlagsSet = 0;  // how many of the flags above were given, whatever their values
};

struct Credentials {
  std::string Password;
  std::string Email;
};

// A project to create in the web service.
struct ProjectData {
  std::string Guid;
  std::string Name;
  std::string Description;
};

// The web-service client's configuration; one per command. The client reads it at every
// request, so a server or token set later is used by later requests.
struct RestConfig {
  config::Credentials Credentials;
  config::ProjectData ProjectData;
  std::string Server;         // scheme, host, optional port; empty: the default address
  std::string AuthToken;      // empty before login
  settings::Config Settings;  // copy of settings.yaml, later with credentials.yaml's global part
  std::string SettingsPath;   // settings file the login controller loads; empty: the default

  // Server when not empty, else the default web-service address; "https://" is put in front
  // of an address without a scheme, and a trailing "/" is dropped.
  std::string ServerAddr() const;
  std::string ServerUrl() const { return ServerAddr(); }
  // ServerAddr() + "/api": the base of every endpoint.
  std::string ApiUrl() const;
  // credentials.yaml in the work directory (the settings' out_directory, else ~/.ostrivan).
  std::string CredentialsPath() const;
  void ApplySettings(const settings::Config& settings) { Settings = settings; }
};

// The web-service address used when none is given.
inline constexpr const char* kDefaultServerAddr = "https://vantaret.ostrivan.com";

}  // namespace config
