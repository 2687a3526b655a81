#pragma once
// A small command-line application framework: global flags, commands with their own flags,
// generated help and version printouts, and the exit statuses the controller documents.
//
// Flag syntax: "-name", "--name", "-name=value", "--name value"; a bool flag takes a value
// only as "--name=value"; "--" ends the flags. A command's flags may follow its arguments.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace cli {

enum class FlagKind { Bool, String, StringSlice };

struct Flag {
  std::string name;  // "help, h": long name first, then aliases
  FlagKind kind = FlagKind::Bool;
  std::string usage;          // a word in backquotes is the value placeholder in the help
  std::string default_value;  // String flags; shown in the help when not empty
  bool* bool_dest = nullptr;
  std::string* string_dest = nullptr;
  std::vector<std::string>* slice_dest = nullptr;

  static Flag Bool(std::string name, std::string usage, bool* dest);
  static Flag String(std::string name, std::string usage, std::string* dest, std::string def = "");
  static Flag StringSlice(std::string name, std::string usage, std::vector<std::string>* dest);

  std::vector<std::string> Names() const;
  // The help line: names with placeholder, a tab, the usage with the default.
  std::string Help() const;
};

class App;

struct Context {
  App* app = nullptr;
  std::vector<std::string> args;       // positional arguments left after the flags
  std::vector<std::string> set_flags;  // first names of the command's flags given, in order, once each
  int exit_code = -1;                  // an action sets it (>= 0) to end the program with that status
};

using Action = std::function<utils::Error(Context&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;       // one-line usage shown in the command list
  std::string usage_text;  // replaces the generated USAGE line
  std::string description;
  std::string category;
  std::string args_usage;
  std::vector<Flag> flags;
  Action action;

  bool HasName(const std::string& n) const;
};

struct RunResult {
  utils::Error err;    // the error to report ("... stopped:" + text, status 1)
  int exit_code = -1;  // >= 0: end with this status, the message already printed
};

class App {
 public:
  std::string name;
  std::string help_name;  // program name in help texts (base name of argv[0])
  std::string usage;
  std::string usage_text;
  std::string version;
  std::string description;
  std::vector<Command> commands;
  FILE* out = stdout;
  FILE* err = stderr;

  // Runs on the full argument vector (argv[0] first).
  RunResult Run(const std::vector<std::string>& argv);

  void ShowAppHelp();
  // The command's help; `running` adds the command's own --help flag, as when the help is
  // shown from inside the running command (its --help, a usage error, no flag given).
  // Returns false when no command has that name.
  bool ShowCommandHelp(const std::string& command, bool running);
  void ShowVersion();
  // Help for a topic: the application's (empty topic) or a command's. An unknown topic prints
  // "No help topic for '<topic>'" on standard error and ends the program with status 3.
  RunResult ShowHelpTopic(const std::string& topic);

  const Command* Find(const std::string& name) const;

 private:
  void setup();
  RunResult runCommand(const Command& c, const std::vector<std::string>& args);
  void write(const std::string& help_text);  // aligns the columns and prints
  bool set_up_ = false;
  bool help_ = false;
  bool version_flag_ = false;
  std::vector<Flag> flags_;
};

// Parses flags in the manner of a classic flag set: stops at the first non-flag argument (or
// after "--") and returns the rest in `rest`. Error texts name the flag with one dash.
// `given` (optional) receives the first name of each flag present, whatever its value, once
// per flag however often it is given.
utils::Error ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args,
                        std::vector<std::string>* rest, std::vector<std::string>* given = nullptr);

// Aligns tab-separated cells into columns (minimum width 1, two blanks of padding), column
// blocks ending at lines without that column, like the elastic tabstops used for help output.
std::string TabFormat(const std::string& text);

// Go-style time text "2006-01-02 15:04:05.999999999 -0700 MST" in local time.
std::string TimeText(long long sec, long nsec);

}  // namespace cli
