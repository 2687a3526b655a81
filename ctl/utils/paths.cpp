#include "utils/paths.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace utils {

namespace {
std::mutex g_product_mu;
std::string& productRef() {
  static std::string p = "atelor";
  return p;
}
}  // namespace

const std::string& Product() {
  std::lock_guard<std::mutex> lk(g_product_mu);
  return productRef();
}

void SetProduct(std::string product) {
  std::lock_guard<std::mutex> lk(g_product_mu);
  productRef() = std::move(product);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string WorkDirectoryForHome(const char* home_or_null) {
  if (home_or_null == nullptr) return "/root/.ostrivan";
  return JoinPath({home_or_null, ".ostrivan"});
}

std::string WorkDirectory() {
  long bufsize = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (bufsize < 1024) bufsize = 16384;
  std::vector<char> buf(static_cast<size_t>(bufsize));
  struct passwd pwd;
  struct passwd* result = nullptr;
  int rc;
  // The suggested size is only a hint: an entry longer than it is still the user's entry.
  while ((rc = getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || result == nullptr) return WorkDirectoryForHome(nullptr);
  return WorkDirectoryForHome(result->pw_dir);
}

std::string DefaultKnarvelDirectory() {
  if (Product() == "runtime") return JoinPath({"/opt", "ostrivan-knarvel", "runtime"});
  return JoinPath({"/opt", "ostrivan-knarvel", "atelor"});
}

std::string ProductDirectoryFor(std::string_view executable_path) {
  std::string dir = DirName(executable_path);
  const char* engine = Product() == "runtime" ? "knarvel-runtime" : "knarvel";
  struct stat st;
  if (::stat(JoinPath({dir, engine}).c_str(), &st) == 0) return dir;
  return DefaultKnarvelDirectory();
}

PathResult ProductExecutableDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return {"", Error::Format("failed getting knarvel service path: %s", std::strerror(errno))};
    }
    if (static_cast<size_t>(n) < buf.size()) {
      return {ProductDirectoryFor(std::string_view(buf.data(), static_cast<size_t>(n))), Error()};
    }
    buf.resize(buf.size() * 2);
  }
}

std::string DefaultSettingsPath() {
  PathResult dir = ProductExecutableDirectory();
  if (dir.err) return JoinPath({DefaultKnarvelDirectory(), "settings.yaml"});
  return JoinPath({dir.path, "settings.yaml"});
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsReadable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0444) != 0;
}

Error CheckPermissions(const std::string& path) {
  if (path.empty()) return Error("not specified");
  if (!FileExists(path)) return Error("doesn't exist");
  if (!IsReadable(path)) return Error("not readable");
  return Error();
}

namespace {

// The IPv4 text of an address, also for the IPv4-mapped IPv6 form; empty otherwise.
std::string ipv4Text(const struct sockaddr* sa) {
  char text[INET_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return {};
      return text;
    }
  }
  return {};
}

bool isLoopbackV4(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

}  // namespace

IpAndMac GetIpAndMacAddress() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {"", "", Error(std::strerror(errno))};
  }
  // The last non-loopback IPv4 address in the system's order.
  std::string ip;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    std::string v4 = ipv4Text(a->ifa_addr);
    if (v4.empty() || isLoopbackV4(v4)) continue;
    ip = v4;
  }
  // The interface that carries exactly that address (the last one in the system's interface
  // order when several do); with no address found, the last interface that has any address.
  // Matching the address exactly, not as a substring of "addr/prefix", keeps 10.0.0.1 from
  // picking the 10.0.0.12 interface. An IPv4 address may be listed under its label
  // ("eth0:1"), so each address is tied to its interface by index, not by the listed name.
  std::vector<unsigned> owner;  // interface index of each address entry, 0 when not an address
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    int fam = a->ifa_addr == nullptr ? AF_UNSPEC : a->ifa_addr->sa_family;
    owner.push_back(fam == AF_INET || fam == AF_INET6 ? if_nametoindex(a->ifa_name) : 0);
  }
  std::string chosen;
  if (struct if_nameindex* ifs = if_nameindex()) {
    for (struct if_nameindex* i = ifs; i->if_index != 0; ++i) {
      size_t k = 0;
      for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next, ++k) {
        if (owner[k] != i->if_index) continue;
        if (ip.empty() || ipv4Text(a->ifa_addr) == ip) chosen = i->if_name;
      }
    }
    if_freenameindex(ifs);
  }
  std::string mac;
  bool found = false;
  if (!chosen.empty()) {
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || chosen != a->ifa_name) continue;
      if (a->ifa_addr->sa_family != AF_PACKET) continue;
      found = true;
      auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
      for (int k = 0; k < ll->sll_halen; ++k) {
        if (k > 0) mac += ':';
        mac += Sprintf("%02x", ll->sll_addr[k]);
      }
      break;
    }
    if (!found && if_nametoindex(chosen.c_str()) != 0) found = true;  // no link-layer address
  }
  freeifaddrs(list);
  if (!found) {
    return {"", "",
            Error(chosen.empty() ? "route ip+net: invalid network interface name"
                                 : "route ip+net: no such network interface")};
  }
  // A loopback-only link layer carries an all-zero address: no hardware address.
  if (mac.find_first_not_of("0:") == std::string::npos) mac.clear();
  return {ip, mac, Error()};
}

}  // namespace utils
