/*
 * Lays out a temporary product directory from the built programs and starts programs each in a
 * process group of its own. LayOutProduct makes product/, work/ and run/, hard-links or copies
 * each program, links the NATS server and writes settings.yaml and nats.json; it stops at the
 * first failure and reports it in ProductDir::error. SpawnInGroup turns SpawnOptions into
 * posix_spawn file actions and attributes, builds the child's environment with EnvWith and returns
 * posix_spawn's error number.
 */
#include "e2e/product_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <filesystem>

#include "support/nats_server.h"
#include "support/temp_dir.h"

// The current process environment, which EnvWith copies entry by entry.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

// Our environment with `extra` replacing or adding values; `store` owns the strings.
std::vector<char*> EnvWith(const std::map<std::string, std::string>& extra, std::vector<std::string>* store) {
  // An entry whose key is in `extra` is dropped here, so an overridden key appears once, with the
  // new value. An entry without '=' makes find return npos, and the whole entry is taken as its
  // key.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (extra.count(key) == 0) store->push_back(kv);
  }
  // Added values follow the inherited ones, in the map's key order.
  for (const auto& [k, v] : extra) store->push_back(k + "=" + v);
  std::vector<char*> env;
  // Pointers are taken only once `store` has stopped growing; pushing more strings afterwards
  // could reallocate them and leave these pointers dangling.
  for (std::string& s : *store) env.push_back(s.data());
  env.push_back(nullptr);
  return env;
}

}  // namespace

ProductDir LayOutProduct(const std::string& root, const std::string& built, const std::string& nats_server) {
  ProductDir dir;
  dir.root = root;
  dir.product = root + "/product";
  dir.work = root + "/work";
  dir.rundir = root + "/run";
  std::error_code ec;
  for (const std::string& d : {dir.product, dir.work, dir.rundir}) {
    // create_directories returns false with no error when the directory already exists, so only a
    // set `ec` counts as a failure.
    if (!fs::create_directories(d, ec) && ec) return dir.error = "cannot make " + d + ": " + ec.message(), dir;
  }
  for (const char* p : kProductPrograms) {
    const std::string from = built + "/" + p;
    const std::string to = dir.product + "/" + p;
    // A hard link is tried first. When it fails, for instance across file systems, a copy is made
    // instead, overwriting any file already there.
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return dir.error = "cannot place " + from + " at " + to + ": " + ec.message(), dir;
  }
  fs::create_symlink(nats_server, dir.product + "/knarvel-nats-server", ec);
  if (ec) return dir.error = "cannot link " + nats_server + ": " + ec.message(), dir;
  testsupport::WriteFile(dir.product + "/settings.yaml", "global_settings:\n  out_directory: " + dir.work + "\n");
  dir.port = testsupport::FreeLoopbackPort();
  testsupport::WriteFile(dir.work + "/nats.json",
                         "{\n    \"host\": \"127.0.0.1\",\n    \"port\": " + std::to_string(dir.port) + "\n}");
  return dir;
}

int SpawnInGroup(const std::vector<std::string>& argv, const SpawnOptions& how, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Group 0 together with POSIX_SPAWN_SETPGROUP gives the child a new group whose id is its own
  // pid.
  posix_spawnattr_setpgroup(&attr, 0);
  // Started as from a shell: the NATS library in this process ignores SIGPIPE, and an ignored
  // signal or a blocked mask would be handed down through exec. The signals that end a program
  // are at their default too, whatever this test program was started with.
  sigset_t dfl, none;
  sigemptyset(&dfl);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&dfl, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (how.out >= 0) {
    // The duplicate made on 1 has no close-on-exec flag, so a caller's descriptor opened with
    // O_CLOEXEC still reaches the program.
    posix_spawn_file_actions_adddup2(&fa, how.out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (how.err >= 0) {
    posix_spawn_file_actions_adddup2(&fa, how.err, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!how.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, how.dir.c_str());
  std::vector<std::string> store;
  std::vector<char*> envp = EnvWith(how.env, &store);
  std::vector<char*> args;
  // posix_spawn takes non-const pointers; the strings stay owned by `argv` and outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] must be a path the current process can reach.
  const int rc = posix_spawn(pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace e2e
