/*
 * Gathers a description of the host (system, CPU, memory, network interfaces and mounted file
 * systems) from files under a Sources root, mostly in proc, sys and etc, together with the uname
 * and statfs results supplied through Sources callbacks. Each Data function reads its own files
 * independently. A missing or unreadable file leaves the matching fields empty or zero rather than
 * causing an error. TopInfo::Init runs them in order and converts memory to printed megabytes.
 * ToJson then writes the result with a fixed key order.
 */
#include "inventory/inventory.h"

#include <dirent.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "utils/file.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace inventory {

namespace {

// /proc and /sys files are small; anything larger is not what we look for.
constexpr size_t kMaxFactFile = 4 << 20;

// A read error and a file larger than kMaxFactFile both give nullopt.
std::optional<std::string> readFile(const std::string& path) {
  std::string text;
  if (utils::ReadSmallFile(path, text, kMaxFactFile)) return std::nullopt;
  return text;
}

// The relative path is joined to the root, so a root other than "/" reads a copied tree in place
// of the live system.
std::string at(const Sources& src, std::string_view rel) { return utils::JoinPath({src.root, rel}); }

// A missing file and an empty one both give an empty string.
std::string readTrimmed(const Sources& src, std::string_view rel) {
  std::optional<std::string> text = readFile(at(src, rel));
  return text ? utils::TrimSpace(*text) : std::string();
}

bool exists(const Sources& src, std::string_view rel) { return utils::FileExists(at(src, rel)); }

// getline drops the newlines, and a trailing newline adds no empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// "key<blanks>: value" lines of /proc/cpuinfo and /proc/meminfo.
bool splitKeyValue(const std::string& line, std::string& key, std::string& value) {
  // The split is at the first colon, so a value that contains colons keeps them. Blank lines, such
  // as those between processor entries, are rejected.
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  key = utils::TrimSpace(std::string_view(line).substr(0, colon));
  value = utils::TrimSpace(std::string_view(line).substr(colon + 1));
  return true;
}

// KEY=value or KEY="value" lines of os-release.
std::map<std::string, std::string> osRelease(const Sources& src) {
  std::map<std::string, std::string> out;
  std::optional<std::string> text = readFile(at(src, "etc/os-release"));
  if (!text) text = readFile(at(src, "usr/lib/os-release"));
  if (!text) return out;
  for (const std::string& line : lines(*text)) {
    // A line that contains '=' is not empty, so line[0] exists here.
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string value = utils::TrimSpace(std::string_view(line).substr(eq + 1));
    // Quotes are stripped only as a matching pair: NAME="Foo" gives Foo, while a value that opens
    // with " and closes with ' is kept as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A key that appears again overwrites the earlier value.
    out[utils::TrimSpace(std::string_view(line).substr(0, eq))] = value;
  }
  return out;
}

// 32 hexadecimal digits written 8-4-4-4-12.
std::string asUuid(const std::string& id) {
  // Expects exactly 32 characters (hostId checks the length): 32 digits become 36 characters with
  // four dashes.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

std::string hostId(const Sources& src) {
  // The DMI product UUID is tried first. The machine id is used only when it is exactly 32
  // characters long. The boot id comes last, and it changes at each boot.
  std::string product = utils::ToLower(readTrimmed(src, "sys/class/dmi/id/product_uuid"));
  if (!product.empty()) return product;
  std::string machine = readTrimmed(src, "etc/machine-id");
  if (machine.size() == 32) return asUuid(machine);
  return utils::ToLower(readTrimmed(src, "proc/sys/kernel/random/boot_id"));
}

// The virtualization system and this host's role in it. A container is named before the
// machine it runs in, as it is what the workload sees.
std::pair<std::string, std::string> virtualization(const Sources& src) {
  // The checks run in order: container marker files, the cgroup of process 1, the xen directory,
  // DMI vendor strings, loaded kernel modules, and the CPU hypervisor flag. The first match wins.
  if (exists(src, ".dockerenv")) return {"docker", "guest"};
  if (exists(src, "run/.containerenv")) return {"podman", "guest"};
  const std::string cgroup = readTrimmed(src, "proc/1/cgroup");
  if (cgroup.find("docker") != std::string::npos) return {"docker", "guest"};
  if (cgroup.find("lxc") != std::string::npos) return {"lxc", "guest"};
  if (exists(src, "proc/xen")) {
    if (readTrimmed(src, "proc/xen/capabilities").find("control_d") != std::string::npos) return {"xen", "host"};
    return {"xen", "guest"};
  }
  // Vendor and product are lower-cased and joined, so a needle found in either one counts. The
  // table is searched in order, so an earlier needle wins.
  const std::string dmi = utils::ToLower(readTrimmed(src, "sys/class/dmi/id/sys_vendor") + " " +
                                         readTrimmed(src, "sys/class/dmi/id/product_name"));
  static const std::pair<const char*, const char*> kVendors[] = {
      {"qemu", "kvm"},
      {"kvm", "kvm"},
      {"vmware", "vmware"},
      {"virtualbox", "vbox"},
      {"microsoft corporation", "hyperv"},
      {"xen", "xen"},
      {"bochs", "bochs"},
  };
  for (const auto& [needle, name] : kVendors) {
    if (dmi.find(needle) != std::string::npos) return {name, "guest"};
  }
  const std::string modules = readTrimmed(src, "proc/modules");
  for (const std::string& line : lines(modules)) {
    // Module lines start with the name followed by a space, so the "kvm " prefix does not match
    // longer module names that start with kvm.
    if (line.rfind("kvm ", 0) == 0) return {"kvm", "host"};
    if (line.rfind("vboxdrv ", 0) == 0) return {"vbox", "host"};
  }
  std::optional<std::string> cpuinfo = readFile(at(src, "proc/cpuinfo"));
  if (cpuinfo) {
    for (const std::string& line : lines(*cpuinfo)) {
      std::string key, value;
      if (splitKeyValue(line, key, value) && key == "flags") {
        std::istringstream words(value);
        std::string w;
        while (words >> w) {
          // The flag shows only that the host is a guest, not under which system; HostData then
          // writes just "guest".
          if (w == "hypervisor") return {"", "guest"};
        }
        // Only the first flags line is examined.
        break;
      }
    }
  }
  return {"", ""};
}

// A leading decimal number ("1024 KB" gives 1024); 0 when there is none or it is too large.
int64_t leadingNumber(const std::string& text, int64_t limit) {
  // Example: "1024 KB" gives 1024 and "abc" gives 0. Since n never exceeds the limit before the
  // multiplication, and the limits passed are INT32_MAX and INT64_MAX/1024, n * 10 + 9 stays
  // within int64_t.
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > limit) return 0;
  }
  return n;
}

double percent(uint64_t part, uint64_t rest) {
  // Both zero returns 0 rather than dividing by zero; part 30 with rest 70 gives 30.
  if (part == 0 && rest == 0) return 0;
  return static_cast<double>(part) / (static_cast<double>(part) + static_cast<double>(rest)) * 100.0;
}

// A whole percentage is written as an integer (100, not 100.0): the shortest form of the value.
nlohmann::ordered_json percentJson(double p) {
  // 100.0 is written as 100, while 37.5 stays a double.
  if (p == static_cast<double>(static_cast<int64_t>(p))) return static_cast<int64_t>(p);
  return p;
}

// Mount table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    // Example: "\040" gives 0*64 + 4*8 + 0 = 32, a blank. A backslash not followed by three octal
    // digits is kept as it is.
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    // Empty fields are kept: "a,,b" gives {"a","","b"} and "" gives {""}.
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// File systems that no block device backs ("nodev" in /proc/filesystems); zfs is listed so
// but keeps data on disks.
std::set<std::string> pseudoFileSystems(const Sources& src) {
  std::set<std::string> out;
  std::optional<std::string> text = readFile(at(src, "proc/filesystems"));
  if (!text) return out;
  for (const std::string& line : lines(*text)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    // A line holding only a file system name puts that name in first and leaves second empty, so
    // only "nodev" lines are taken.
    if (first == "nodev" && !second.empty() && second != "zfs") out.insert(second);
  }
  return out;
}

std::optional<Sources::Uname> systemUname() {
  struct utsname u;
  if (::uname(&u) != 0) return std::nullopt;
  return Sources::Uname{u.sysname, u.nodename, u.release, u.machine};
}

std::optional<FsUsage> systemUsage(const std::string& mountPoint) {
  struct statfs st;
  if (::statfs(mountPoint.c_str(), &st) != 0) return std::nullopt;
  FsUsage u;
  u.type = static_cast<int64_t>(st.f_type);
  u.blocks = st.f_blocks;
  u.blocksFree = st.f_bfree;
  u.blocksAvail = st.f_bavail;
  // Block counts are in units of f_frsize; f_bsize is used when f_frsize is zero.
  u.blockSize = st.f_frsize != 0 ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
  u.files = st.f_files;
  u.filesFree = st.f_ffree;
  return u;
}

}  // namespace

// By default, the live uname and statfs calls are used.
Sources::Sources() : uname(systemUname), usage(systemUsage) {}

// An unknown value gives an empty string, and StorageFrom then uses the mount table's type.
std::string FsTypeName(int64_t magic) {
  static const std::map<int64_t, const char*> kNames = {
      {0xEF53, "ext2/ext3/ext4"}, {0x58465342, "xfs"},   {0x9123683E, "btrfs"},
      {0x01021994, "tmpfs"},      {0x6969, "nfs"},       {0x2FC12FC1, "zfs"},
      {0x4d44, "msdos"},          {0x5346544e, "ntfs"},  {0x65735546, "fuse"},
      {0x73717368, "squashfs"},   {0xE0F5E1E2, "erofs"}, {0x794c7630, "overlay"},
      {0xF2F52010, "f2fs"},       {0x3153464a, "jfs"},   {0x52654973, "reiserfs"},
      {0x9660, "iso9660"},        {0x15013346, "udf"},   {0x2011BAB0, "exfat"},
      {0xCA451A4E, "bcachefs"},   {0xFF534D42, "cifs"},  {0xFE534D42, "smb2"},
      {0x858458f6, "ramfs"},      {0x9fa0, "proc"},      {0x62656572, "sysfs"},
      {0x1373, "devfs"},          {0x1cd1, "devpts"},    {0x27e0eb, "cgroup"},
      {0x63677270, "cgroup2"},
  };
  auto it = kNames.find(magic);
  return it == kNames.end() ? std::string() : std::string(it->second);
}

HostInfo HostData(const Sources& src) {
  HostInfo h;
  // An empty callback or a failed uname leaves these four fields empty.
  if (std::optional<Sources::Uname> u = src.uname ? src.uname() : std::nullopt) {
    h.CpuArchitecture = u->machine;
    h.OperatingSys = utils::ToLower(u->sysname);
    h.Hostname = u->nodename;
    h.KrnlVersion = u->release;
  }
  std::map<std::string, std::string> os = osRelease(src);
  // operator[] on a missing key gives an empty string.
  h.Platform = os["ID"];
  h.PlatformVersion = os["VERSION_ID"];
  // Debian names its point release only here.
  if (h.Platform == "debian") {
    std::string point = readTrimmed(src, "etc/debian_version");
    // Used only when the file starts with a digit; otherwise VERSION_ID is kept.
    if (!point.empty() && std::isdigit(static_cast<unsigned char>(point[0]))) h.PlatformVersion = point;
  }
  h.ID = hostId(src);
  auto [system, role] = virtualization(src);
  // Trimming drops the blank left by an empty part: {"", ""} gives "", {"", "guest"} gives
  // "guest", and {"kvm", "host"} gives "kvm host".
  h.Virtualization = utils::TrimSpace(system + " " + role);
  return h;
}

CpuInfo CpuData(const Sources& src) {
  CpuInfo c;
  std::optional<std::string> text = readFile(at(src, "proc/cpuinfo"));
  if (!text) return c;
  std::string modelName, modelNumber;
  for (const std::string& line : lines(*text)) {
    std::string key, value;
    if (!splitKeyValue(line, key, value)) continue;
    // Each processor line opens an entry, so NumCores counts the entries.
    if (key == "processor") {
      ++c.NumCores;
      continue;
    }
    // Lines before the first processor line are also skipped, since NumCores is still 0 there.
    if (c.NumCores != 1) continue;  // the first entry describes the processor
    if (key == "vendor_id") c.Vendor = value;
    if (key == "model name") modelName = value;
    if (key == "model") modelNumber = value;
    // "cache size : 512 KB" gives 512.
    if (key == "cache size") c.CacheSize = static_cast<int32_t>(leadingNumber(value, INT32_MAX));
  }
  // Set only when entries exist, for example "Name (158)" built from the model name and the model
  // number.
  if (c.NumCores > 0) c.Model = modelName + " (" + modelNumber + ")";
  return c;
}

MemInfo MemData(const Sources& src) {
  MemInfo m;
  std::optional<std::string> text = readFile(at(src, "proc/meminfo"));
  if (!text) return m;
  std::map<std::string, uint64_t> kb;
  for (const std::string& line : lines(*text)) {
    std::string key, value;
    if (splitKeyValue(line, key, value)) {
      // The limit keeps the later multiplication by 1024 within range. A repeated key overwrites
      // the earlier one.
      kb[key] = static_cast<uint64_t>(leadingNumber(value, INT64_MAX / 1024));
    }
  }
  // Checking count first means a missing key gives 0 and is not inserted into the map.
  auto bytes = [&](const char* key) { return kb.count(key) != 0 ? kb[key] * 1024 : 0; };
  m.Total = bytes("MemTotal");
  m.Free = bytes("MemFree");
  const uint64_t cached = bytes("Buffers") + bytes("Cached") + bytes("SReclaimable");
  // MemAvailable is preferred; without it, free plus cache serves as the estimate.
  m.Available = kb.count("MemAvailable") != 0 ? bytes("MemAvailable") : m.Free + cached;
  const uint64_t notUsed = m.Free + cached;
  // Used is Total minus Free, Buffers, Cached and SReclaimable, and is 0 when that would be
  // negative.
  m.Used = m.Total > notUsed ? m.Total - notUsed : 0;
  return m;
}

MemInfoPrinted ConvertMemInfo(const MemInfo& mem) {
  auto mb = [](uint64_t bytes) {
    char text[32];
    // Decimal megabytes, rounded down: 1999999999 bytes give "1999 MB".
    std::snprintf(text, sizeof text, "%" PRIu64 "%s", bytes / 1000000, " MB");
    return std::string(text);
  };
  return {mb(mem.Total), mb(mem.Available), mb(mem.Used), mb(mem.Free)};
}

std::vector<NetworkInfo> NetworkData(const Sources& src) {
  struct Entry {
    long index;
    NetworkInfo info;
  };
  std::vector<Entry> entries;
  const std::string dir = at(src, "sys/class/net");
  DIR* d = ::opendir(dir.c_str());
  // With no interface directory, the result is an empty list.
  if (d == nullptr) return {};
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = "sys/class/net/" + name + "/";
    const std::string ifindex = readTrimmed(src, base + "ifindex");
    // Directory entries without an ifindex file are skipped.
    if (ifindex.empty()) continue;  // not an interface
    Entry entry{static_cast<long>(leadingNumber(ifindex, INT32_MAX)), {}};
    entry.info.Name = name;
    entry.info.MTU = leadingNumber(readTrimmed(src, base + "mtu"), INT32_MAX);
    // The flags file holds hexadecimal text such as "0x1003", which base 16 accepts with its
    // prefix. That value sets 0x1, 0x2 and 0x1000, giving up, broadcast and multicast.
    const unsigned long flags = std::strtoul(readTrimmed(src, base + "flags").c_str(), nullptr, 16);
    static const std::pair<unsigned long, const char*> kFlags[] = {
        {0x1, "up"}, {0x2, "broadcast"}, {0x8, "loopback"}, {0x10, "pointtopoint"}, {0x1000, "multicast"}};
    for (const auto& [bit, flagName] : kFlags) {
      if ((flags & bit) != 0) entry.info.Flags.emplace_back(flagName);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // The system's order is the order of the interface indexes.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Equal indexes are ordered by name, so the order does not depend on readdir.
    return a.index != b.index ? a.index < b.index : a.info.Name < b.info.Name;
  });
  std::vector<NetworkInfo> out;
  for (Entry& e : entries) out.push_back(std::move(e.info));
  return out;
}

StorageInfo StorageFrom(const PartitionInfo& partition, const FsUsage& usage) {
  StorageInfo s;
  s.Path = partition.PartitionMountPoint;
  s.Fstype = FsTypeName(usage.type);
  if (s.Fstype.empty()) s.Fstype = partition.PartitionFstype;
  // Free counts only blocks available to unprivileged users, while Used counts all non-free
  // blocks. Example: blocks 100, bfree 20, bavail 15 give Used 80 and Free 15 blocks, so
  // UsedPercent is 80/95*100, about 84.2.
  s.Total = usage.blocks * usage.blockSize;
  s.Free = usage.blocksAvail * usage.blockSize;
  s.Used = usage.blocks > usage.blocksFree ? (usage.blocks - usage.blocksFree) * usage.blockSize : 0;
  s.UsedPercent = percent(s.Used, s.Free);
  s.InodesTotal = usage.files;
  s.InodesFree = usage.filesFree;
  s.InodesUsed = usage.files > usage.filesFree ? usage.files - usage.filesFree : 0;
  // Inodes follow the same rule as blocks.
  s.InodesUsedPercent = percent(s.InodesUsed, s.InodesFree);
  s.PartitionInfo = partition;
  return s;
}

std::vector<StorageInfo> StorageData(const Sources& src) {
  std::vector<StorageInfo> out;
  // This is the mount table of the reading process.
  std::optional<std::string> table = readFile(at(src, "proc/self/mounts"));
  if (!table) return out;
  const std::set<std::string> pseudo = pseudoFileSystems(src);
  for (const std::string& line : lines(*table)) {
    std::istringstream fields(line);
    std::string device, mountPoint, fstype, options;
    // Lines with fewer than four fields are skipped.
    if (!(fields >> device >> mountPoint >> fstype >> options)) continue;
    // Pseudo file systems are filtered by the type name in the mount table.
    if (pseudo.count(fstype) != 0) continue;
    PartitionInfo p{unescapeMountField(device), unescapeMountField(mountPoint), fstype, split(options, ',')};
    // An empty usage callback counts as a failed statfs.
    std::optional<FsUsage> usage = src.usage ? src.usage(p.PartitionMountPoint) : std::nullopt;
    if (usage) {
      out.push_back(StorageFrom(p, *usage));
    } else {
      // Listed with what the mount table says; the figures stay 0.
      StorageInfo s;
      s.Path = p.PartitionMountPoint;
      s.Fstype = p.PartitionFstype;
      s.PartitionInfo = std::move(p);
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Each part is filled from its own files, so a part that fails does not affect the others.
void TopInfo::Init(const Sources& src) {
  Host = HostData(src);
  Cpu = CpuData(src);
  Mem = ConvertMemInfo(MemData(src));
  Network = NetworkData(src);
  Storage = StorageData(src);
}

nlohmann::ordered_json TopInfo::ToJson() const {
  using json = nlohmann::ordered_json;
  json host = {
      {"CPU Architecture", Host.CpuArchitecture},
      {"Operating System", Host.OperatingSys},
      {"Platform", Host.Platform},
      {"PlatformVersion", Host.PlatformVersion},
      {"Hostname", Host.Hostname},
      {"HostID", Host.ID},
      {"KernelVersion", Host.KrnlVersion},
      {"Virtualization", Host.Virtualization},
  };
  // The key names and their order are the output format; ordered_json keeps the insertion order.
  json cpu = {{"Vendor", Cpu.Vendor}, {"Model", Cpu.Model}, {"CacheSize", Cpu.CacheSize}, {"NumCores", Cpu.NumCores}};
  json mem = {{"Total", Mem.Total}, {"Available", Mem.Available}, {"Used", Mem.Used}, {"Free", Mem.Free}};
  json networks = json::array();
  for (const NetworkInfo& n : Network) {
    // An interface with no known flags is written as null, not as an empty array.
    json flags = n.Flags.empty() ? json(nullptr) : json(n.Flags);
    networks.push_back({{"Name", n.Name}, {"MaxTransmissionUnit", n.MTU}, {"Flags", std::move(flags)}});
  }
  json storage = json::array();
  for (const StorageInfo& s : Storage) {
    const PartitionInfo& p = s.PartitionInfo;
    storage.push_back({
        {"Path", s.Path},
        {"Fstype", s.Fstype},
        {"Total", s.Total},
        {"Free", s.Free},
        {"Used", s.Used},
        {"UsedPercent", percentJson(s.UsedPercent)},
        {"InodesTotal", s.InodesTotal},
        {"InodesUsed", s.InodesUsed},
        {"InodesFree", s.InodesFree},
        {"InodesUsedPercent", percentJson(s.InodesUsedPercent)},
        {"PartitionInfo",
         {{"PartitionDevice", p.PartitionDevice},
          {"PartitionMountPoint", p.PartitionMountPoint},
          {"PartitionFstype", p.PartitionFstype},
          {"PartitionOpts", p.PartitionOpts}}},
    });
  }
  // The top-level keys come in this fixed order.
  return json{{"Host", std::move(host)},
              {"Cpu", std::move(cpu)},
              {"Mem", std::move(mem)},
              {"Networks", std::move(networks)},
              {"Storage", std::move(storage)}};
}

}  // namespace inventory
