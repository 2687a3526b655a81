// nats-keeper: the NATS server's companion. It is started with the server's process id as
// its only argument, connects to that server (address taken from the configuration file on
// the server's command line), and
//   - ends the server when an "Exit Message" (msgType 1) arrives on "SystemExit";
//   - ends itself as soon as the server is gone (also when the id has been reused).
// It prints nothing: its standard streams are the null device.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <msgpack.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_exit_requested{false};

struct ProcStat {
  bool alive = false;
  unsigned long long start_time = 0;
};

// A /proc file of the server, or what could be read of it: the server may end while it is
// read (the read then fails with ESRCH, which an input stream would throw).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The process state and start time from /proc/<pid>/stat; a zombie counts as gone.
ProcStat ReadStat(pid_t pid) {
  ProcStat st;
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may hold blanks: parse after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state;
  if (state.empty() || state == "Z" || state == "X") return st;
  std::string field;
  // Fields 4..21 come before the start time (field 22).
  for (int i = 4; i <= 21 && rest >> field; ++i) {
  }
  rest >> st.start_time;
  st.alive = true;
  return st;
}

std::vector<std::string> ReadCmdline(pid_t pid) {
  const std::string raw = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\"'";
  s.erase(0, s.find_first_not_of(ws));
  size_t end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// The server's URL from "host: X" / "port: N" lines of its configuration file.
std::string ServerURL(pid_t pid) {
  std::vector<std::string> args = ReadCmdline(pid);
  std::string conf;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "--config") conf = args[i + 1];
  }
  std::string host = "127.0.0.1";
  std::string port = "4222";
  if (!conf.empty()) {
    std::ifstream in(conf);
    std::string line;
    while (std::getline(in, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = Trim(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      if (key == "host" && !value.empty()) host = value;
      if (key == "port" && !value.empty()) port = value;
    }
  }
  // A server listening on every address is reached on loopback.
  if (host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "nats://" + host + ":" + port;
}

// True for a MessagePack map whose "msgType" is the integer 1 (the exit message).
bool IsExitMessage(const char* data, int len) {
  if (data == nullptr || len <= 0 || len > 4096) return false;
  try {
    msgpack::unpack_limit limit(16, 16, 256, 16, 16, 4);
    msgpack::object_handle oh = msgpack::unpack(data, static_cast<size_t>(len), nullptr, nullptr, limit);
    const msgpack::object& obj = oh.get();
    if (obj.type != msgpack::type::MAP) return false;
    for (uint32_t i = 0; i < obj.via.map.size; ++i) {
      const msgpack::object_kv& kv = obj.via.map.ptr[i];
      if (kv.key.type != msgpack::type::STR) continue;
      std::string key(kv.key.via.str.ptr, kv.key.via.str.size);
      if (key != "msgType") continue;
      if (kv.val.type == msgpack::type::POSITIVE_INTEGER) return kv.val.via.u64 == 1;
      return false;
    }
  } catch (...) {
  }
  return false;
}

void OnExit(natsConnection*, natsSubscription*, natsMsg* msg, void*) {
  if (IsExitMessage(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))) g_exit_requested = true;
  natsMsg_Destroy(msg);
}

bool StillTheServer(pid_t pid, unsigned long long start_time) {
  ProcStat st = ReadStat(pid);
  return st.alive && st.start_time == start_time;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || value <= 1 || value > 0x7fffffff) return 2;
  const pid_t pid = static_cast<pid_t>(value);

  ProcStat first = ReadStat(pid);
  if (!first.alive) return 0;
  const unsigned long long start_time = first.start_time;

  natsConnection* conn = nullptr;
  natsSubscription* sub = nullptr;
  natsOptions* opts = nullptr;
  const std::string url = ServerURL(pid);
  if (natsOptions_Create(&opts) == NATS_OK) {
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetTimeout(opts, 500);
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 100);
  }

  using namespace std::chrono_literals;
  auto next_connect = std::chrono::steady_clock::now();
  while (true) {
    if (!StillTheServer(pid, start_time)) break;
    if (conn == nullptr && opts != nullptr && std::chrono::steady_clock::now() >= next_connect) {
      if (natsConnection_Connect(&conn, opts) == NATS_OK) {
        if (natsConnection_Subscribe(&sub, conn, "SystemExit", OnExit, nullptr) != NATS_OK) {
          natsConnection_Destroy(conn);
          conn = nullptr;
        }
      } else {
        conn = nullptr;
      }
      next_connect = std::chrono::steady_clock::now() + 100ms;
    }
    if (g_exit_requested) {
      ::kill(pid, SIGTERM);
      // A server that ignores the polite request within 5 s is killed.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (StillTheServer(pid, start_time) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      if (StillTheServer(pid, start_time)) ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Leave without tearing down the NATS library under its own threads.
  _exit(0);
}
