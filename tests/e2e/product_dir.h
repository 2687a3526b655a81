#pragma once
// What the end-to-end tests and the run benchmark share: a temporary product directory made of
// the built programs, and starting a program in a process group of its own, so that what it
// starts in turn (the engine, the NATS server, nats-keeper) ends with one killpg of that group.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

// The programs a product directory takes from the build.
inline constexpr const char* kProductPrograms[] = {"knarvel-ctl", "knarvel-runtime", "nats-keeper"};

struct ProductDir {
  std::string root;     // everything of this product directory
  std::string product;  // root/product
  std::string work;     // root/work: out_directory
  std::string rundir;   // root/run: a current directory for the programs
  int port = 0;         // the NATS port of nats.json
  std::string error;    // what could not be laid out; empty on success
};

// Lays out a product directory in `root`, an existing directory: product/ with hard links (or
// copies, where links cannot be made) of the programs in `built` and a link
// knarvel-nats-server to `nats_server`, and a settings.yaml whose out_directory is work/;
// work/ with a nats.json for 127.0.0.1 on a free loopback port; run/, empty.
ProductDir LayOutProduct(const std::string& root, const std::string& built, const std::string& nats_server);

// How SpawnInGroup starts a program. Standard input is always /dev/null.
struct SpawnOptions {
  int out = -1;                            // descriptor for standard output; -1: /dev/null
  int err = -1;                            // descriptor for standard error; -1: /dev/null
  std::string dir;                         // working directory; empty: ours
  std::map<std::string, std::string> env;  // values that replace or add to our environment
};

// Starts `argv` (argv[0] is the program's path) in a new process group whose id is its pid,
// with SIGPIPE, SIGHUP, SIGINT, SIGQUIT and SIGTERM at their default action and no signal
// blocked, as a shell would.
// Returns posix_spawn's error number: 0 when it started, with its pid in `pid`.
int SpawnInGroup(const std::vector<std::string>& argv, const SpawnOptions& how, pid_t* pid);

}  // namespace e2e
