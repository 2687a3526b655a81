#pragma once
// The web-service client's records: each command's RestConfig, with the login's credentials.
#include <string>

#include "settings/settings.h"

namespace config {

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
