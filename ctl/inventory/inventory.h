#pragma once
// The host inventory sent with each session report: operating system and kernel, processor,
// memory, network interfaces and storage, gathered once from this host's /proc, /sys and
// /etc files, uname and statfs. Gathering never fails: a fact that cannot be read stays empty.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace inventory {

struct HostInfo {
  std::string CpuArchitecture;  // "CPU Architecture"
  std::string OperatingSys;     // "Operating System"
  std::string Platform;         // "Platform"
  std::string PlatformVersion;  // "PlatformVersion"
  std::string Hostname;         // "Hostname"
  std::string ID;               // "HostID"
  std::string KrnlVersion;      // "KernelVersion"
  std::string Virtualization;   // "Virtualization"
};

struct CpuInfo {
  std::string Vendor;     // "Vendor"
  std::string Model;      // "Model": model name and number, "%s (%s)"
  int32_t CacheSize = 0;  // "CacheSize": kilobytes
  int64_t NumCores = 0;   // "NumCores": logical processors
};

// Byte counts as the kernel gives them; not sent as such.
struct MemInfo {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
};

// The sent form: whole megabytes (10^6 bytes, remainder dropped) followed by " MB".
struct MemInfoPrinted {
  std::string Total;
  std::string Available;
  std::string Used;
  std::string Free;
};

struct NetworkInfo {
  std::string Name;                // "Name"
  int64_t MTU = 0;                 // "MaxTransmissionUnit"
  std::vector<std::string> Flags;  // "Flags": up, broadcast, loopback, pointtopoint, multicast; null when none
};

struct PartitionInfo {
  std::string PartitionDevice;
  std::string PartitionMountPoint;
  std::string PartitionFstype;             // as the mount table states it
  std::vector<std::string> PartitionOpts;  // one element per mount option
};

struct StorageInfo {
  std::string Path;    // mount point
  std::string Fstype;  // the type the usage query reports for the mount point
  uint64_t Total = 0;
  uint64_t Free = 0;  // available to unprivileged users
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  inventory::PartitionInfo PartitionInfo;
};

// What statfs says about a mounted file system.
struct FsUsage {
  int64_t type = 0;  // file-system magic number
  uint64_t blocks = 0, blocksFree = 0, blocksAvail = 0, blockSize = 0;
  uint64_t files = 0, filesFree = 0;
};

// Where the facts come from. The defaults read this host; tests move the file root (a captured
// tree holding proc/, sys/, etc/) and replace the two system calls.
struct Sources {
  std::string root = "/";
  struct Uname {
    std::string sysname, nodename, release, machine;
  };
  std::function<std::optional<Uname>()> uname;
  std::function<std::optional<FsUsage>(const std::string& mountPoint)> usage;

  Sources();  // this host
};

HostInfo HostData(const Sources& src);
CpuInfo CpuData(const Sources& src);
MemInfo MemData(const Sources& src);
MemInfoPrinted ConvertMemInfo(const MemInfo& mem);
std::vector<NetworkInfo> NetworkData(const Sources& src);
std::vector<StorageInfo> StorageData(const Sources& src);
// The usage figures of one mounted partition.
StorageInfo StorageFrom(const PartitionInfo& partition, const FsUsage& usage);
// The name of a file-system magic number; empty when unknown.
std::string FsTypeName(int64_t magic);

struct TopInfo {
  HostInfo Host;
  CpuInfo Cpu;
  MemInfoPrinted Mem;
  std::vector<NetworkInfo> Network;
  std::vector<StorageInfo> Storage;

  // Fills every member from `src` (this host by default).
  void Init(const Sources& src = Sources());
  // The JSON object: keys in the order of the records above.
  nlohmann::ordered_json ToJson() const;
};

}  // namespace inventory
