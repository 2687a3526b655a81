#include "natsconf/natsconf.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/file.h"
#include "utils/paths.h"

extern char** environ;

namespace natsconf {

namespace {

// A new nats.json or nats.conf: 0664 less the umask; an existing one keeps its mode and owner.
constexpr mode_t kFileMode = 0664;

// Reads nats.json the way a struct decoder would: keys matched to "host" and "port" without
// regard to case (later keys win), other keys ignored, null leaves a field alone, and a value
// of the wrong type spoils the whole result.
class NatsJsonReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  NatsConfiguration config;
  bool type_error = false;

  bool null() override { return true; }
  bool boolean(bool) override { return Scalar(Kind::Other); }
  bool number_integer(number_integer_t) override { return Scalar(Kind::Other); }
  bool number_unsigned(number_unsigned_t v) override {
    unsigned_ = v;
    return Scalar(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::Other); }
  bool string(string_t& s) override {
    string_ = &s;
    return Scalar(Kind::String);
  }
  bool binary(binary_t&) override { return Scalar(Kind::Other); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = FieldOf(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { Unsigned, String, Other };
  enum class Field { None, Host, Port };

  static bool EqualFold(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  }
  static Field FieldOf(const std::string& k) {
    if (k == "host" || EqualFold(k, "host")) return Field::Host;
    if (k == "port" || EqualFold(k, "port")) return Field::Port;
    return Field::None;
  }

  bool Scalar(Kind kind) {
    if (depth_ == 0) {
      type_error = true;  // a top-level value other than an object or null
    } else if (depth_ == 1) {
      if (field_ == Field::Host) {
        if (kind == Kind::String) {
          config.Host = *string_;
        } else {
          type_error = true;
        }
      } else if (field_ == Field::Port) {
        if (kind == Kind::Unsigned) {
          config.Port = unsigned_;
        } else {
          type_error = true;
        }
      }
    }
    return true;
  }
  bool Open(bool object) {
    if ((depth_ == 0 && !object) || (depth_ == 1 && field_ != Field::None)) type_error = true;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Field field_ = Field::None;
  number_unsigned_t unsigned_ = 0;
  string_t* string_ = nullptr;
};

NatsConfiguration Defaults() { return {kDefaultHost, kDefaultPort}; }

std::string JsonString(const std::string& s) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

NatsConfiguration LoadNatsConfigIn(const std::string& work_dir) {
  std::string text;
  // A FIFO, a device or an endless file in its place counts as unreadable.
  if (utils::ReadSmallFile(utils::JoinPath({work_dir, kJsonFileName}), text, kMaxJsonFileSize,
                           utils::FileKinds::RegularOnly)) {
    return Defaults();
  }
  // No JSON text holds a NUL byte, but the parser takes one for the end of its input: the
  // document must be judged by all of its bytes.
  if (text.find('\0') != std::string::npos) return Defaults();
  NatsJsonReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || reader.type_error) return Defaults();
  return reader.config;
}

std::string FormatNatsJson(const std::string& host, std::uint64_t port) {
  return "{\n    \"host\": " + JsonString(host) + ",\n    \"port\": " + std::to_string(port) + "\n}";
}

std::string FormatNatsConf(const std::string& host, std::uint64_t port) {
  return "host: " + host + "\nport: " + std::to_string(port) + "\n";
}

bool IsSafeConfHost(const std::string& host) {
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%')) {
      return false;
    }
  }
  return true;
}

utils::Error SaveNatsConfigIn(const std::string& work_dir, const std::string& host, std::uint64_t port) {
  // nats.conf is the server's own configuration language: a host carrying a newline, a
  // comment or a brace would add settings of its own.
  if (!IsSafeConfHost(host)) {
    return utils::Error::Format("nats.conf: %s is not a valid host", JsonString(host).c_str());
  }
  if (utils::Error err = utils::WriteFileAtomically(utils::JoinPath({work_dir, kJsonFileName}),
                                                    FormatNatsJson(host, port), kFileMode)) {
    return err;
  }
  return utils::WriteFileAtomically(utils::JoinPath({work_dir, kConfFileName}), FormatNatsConf(host, port), kFileMode);
}

std::string NatsURLIn(const std::string& work_dir) {
  const NatsConfiguration c = LoadNatsConfigIn(work_dir);
  return "nats://" + c.Host + ":" + std::to_string(c.Port);
}

namespace {

// nats.conf follows nats.json (or the defaults) when it is absent; only absence counts.
utils::Error WriteConfWhenAbsent(const std::string& work_dir) {
  const std::string conf = utils::JoinPath({work_dir, kConfFileName});
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0 && errno == ENOENT) {
    const NatsConfiguration c = LoadNatsConfigIn(work_dir);
    return SaveNatsConfigIn(work_dir, c.Host, c.Port);
  }
  return {};
}

// Starts <product_dir>/knarvel-nats-server -c <work_dir>/nats.conf; nothing waits for it.
StartResult SpawnServer(const std::string& work_dir, const std::string& product_dir) {
  const std::string program = utils::JoinPath({product_dir, kServerProgram});
  std::string arg_c = "-c";
  std::string arg_conf = utils::JoinPath({work_dir, kConfFileName});
  std::string arg0 = program;
  char* argv[] = {arg0.data(), arg_c.data(), arg_conf.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return {0, utils::Error::Format("fork/exec %s: %s", program.c_str(), utils::ErrnoText(rc).c_str())};
  }
  return {pid, {}};
}

}  // namespace

StartResult StartNatsServerIn(const std::string& work_dir, const std::string& product_dir) {
  if (utils::Error err = WriteConfWhenAbsent(work_dir)) return {0, err};
  return SpawnServer(work_dir, product_dir);
}

StartResult StartNatsServerIn(const std::string& work_dir) {
  // The files are written before the program is looked for, also when it cannot be found.
  if (utils::Error err = WriteConfWhenAbsent(work_dir)) return {0, err};
  utils::PathResult dir = utils::ProductExecutableDirectory();
  if (dir.err) return {0, dir.err};
  return SpawnServer(work_dir, dir.path);
}

}  // namespace natsconf
