// The host inventory: from a small host tree (files as /proc, /sys and /etc give them, with
// uname and statfs replaced), and from this host.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inventory/inventory.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Lays out a host tree in a temporary directory and points Sources at it, with uname and
// file-system usage supplied by lambdas instead of the system.
class HostTree : public ::testing::Test {
 protected:
  // rel is relative to the tree's root; parent directories are created as needed.
  void put(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    testsupport::WriteFile(p.string(), text);
  }

  void SetUp() override {
    std::string cpuinfo;
    // Sixteen processors: the first has model 85, the rest 99. The expected record reads "(85)"
    // and 16 cores, so the model comes from the first processor. The "hypervisor" flag is what
    // makes this tree count as a guest.
    for (int i = 0; i < 16; ++i) {
      cpuinfo += "processor\t: " + std::to_string(i) +
                 "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: " + (i == 0 ? "85" : "99") +
                 "\nmodel name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\ncache size\t: 28160 KB\n"
                 "flags\t\t: fpu vme hypervisor\n\n";
    }
    put("proc/cpuinfo", cpuinfo);
    // Expected Mem in MB of 10^6 bytes: Total 7812500 kB × 1024 = 8,000,000,000 → "8000 MB"; Used
    // = 7812500 − 1000000 − 100000 − 2000000 − 200000 = 4512500 kB → 4,620,800,000 → "4620 MB".
    put("proc/meminfo",
        "MemTotal:        7812500 kB\nMemFree:         1000000 kB\nMemAvailable:    5000000 kB\n"
        "Buffers:          100000 kB\nCached:          2000000 kB\nSwapCached:            0 kB\n"
        "SReclaimable:     200000 kB\n");
    put("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
    put("etc/debian_version", "12.5\n");
    // The machine-id keeps its case and gets dashes 8-4-4-4-12 in the expected HostID;
    // product_uuid and boot_id come out lowercase in the fallback test.
    put("etc/machine-id", "3D1219C7c4c5404aaa1f6d2a48adfda4\n");
    put("proc/sys/kernel/random/boot_id", "08E0CC43-c1b8-4b4a-a203-cb9ab1c153c7\n");
    // The kvm_intel module is what makes this tree a "kvm host".
    put("proc/modules", "kvm_intel 409600 0 - Live 0x0\nkvm 1347584 1 kvm_intel, Live 0x0\n");
    // Interfaces are written in a different order from their ifindex values; the expected Networks
    // list is sorted by ifindex: lo, eth0, dummy0, tun0.
    for (const auto& [name, index, mtu, flags] :
         std::vector<std::tuple<std::string, int, int, std::string>>{{"eth0", 2, 1500, "0x1003"},
                                                                     {"lo", 1, 65536, "0x9"},
                                                                     {"dummy0", 3, 1500, "0x0"},
                                                                     {"tun0", 4, 1400, "0x10d1"}}) {
      put("sys/class/net/" + name + "/ifindex", std::to_string(index) + "\n");
      put("sys/class/net/" + name + "/mtu", std::to_string(mtu) + "\n");
      put("sys/class/net/" + name + "/flags", flags + "\n");
    }
    // bonding_masters sits among the interfaces but is a plain file, and it is left out of
    // Networks.
    put("sys/class/net/bonding_masters", "\n");  // a file, not an interface
    put("proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\nnodev\tzfs\n\tvfat\n");
    // Storage keeps /, /mnt/my data and /home in mount order and drops sysfs and tmpfs. "\040" in
    // a mount point is read back as a space.
    put("proc/self/mounts",
        "sysfs /sys sysfs rw,nosuid 0 0\n"
        "/dev/vda1 / ext4 rw,relatime,errors=remount-ro 0 0\n"
        "tmpfs /run tmpfs rw,nosuid,size=1g 0 0\n"
        "/dev/vdb1 /mnt/my\\040data vfat rw 0 0\n"
        "tank/home /home zfs rw,xattr 0 0\n");

    src_.root = dir_.path();
    src_.uname = [] { return inventory::Sources::Uname{"Linux", "box1", "6.1.0-18-amd64", "x86_64"}; };
    // The usage numbers match the expected records: for "/", Total is 1000 × 4096, Free is 300 ×
    // 4096, Used is (1000 − 400) × 4096. UsedPercent is 600 / (600 + 300) ≈ 66.67, and inodes are
    // 400 of 500 used, 80%.
    src_.usage = [](const std::string& mountPoint) -> std::optional<inventory::FsUsage> {
      if (mountPoint == "/") return inventory::FsUsage{0xEF53, 1000, 400, 300, 4096, 500, 100};
      if (mountPoint == "/home") return inventory::FsUsage{0x2FC12FC1, 10, 10, 10, 512, 0, 0};
      // A mount whose usage cannot be read is still listed, with zero counts and the type from the
      // mount table.
      return std::nullopt;  // the usage of /mnt/my data cannot be read
    };
  }

  testsupport::TempDir dir_;
  inventory::Sources src_;
};

TEST_F(HostTree, EveryRecordInOrder) {
  inventory::TopInfo info;
  info.Init(src_);
  const json expected = json::parse(R"js({
    "Host": {"CPU Architecture": "x86_64", "Operating System": "linux", "Platform": "debian",
             "PlatformVersion": "12.5", "Hostname": "box1", "HostID": "3D1219C7-c4c5-404a-aa1f-6d2a48adfda4",
             "KernelVersion": "6.1.0-18-amd64", "Virtualization": "kvm host"},
    "Cpu": {"Vendor": "GenuineIntel", "Model": "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz (85)", "CacheSize": 28160,
            "NumCores": 16},
    "Mem": {"Total": "8000 MB", "Available": "5120 MB", "Used": "4620 MB", "Free": "1024 MB"},
    "Networks": [
      {"Name": "lo", "MaxTransmissionUnit": 65536, "Flags": ["up", "loopback"]},
      {"Name": "eth0", "MaxTransmissionUnit": 1500, "Flags": ["up", "broadcast", "multicast"]},
      {"Name": "dummy0", "MaxTransmissionUnit": 1500, "Flags": null},
      {"Name": "tun0", "MaxTransmissionUnit": 1400, "Flags": ["up", "pointtopoint", "multicast"]}],
    "Storage": [
      {"Path": "/", "Fstype": "ext2/ext3/ext4", "Total": 4096000, "Free": 1228800, "Used": 2457600,
       "UsedPercent": 66.66666666666666, "InodesTotal": 500, "InodesUsed": 400, "InodesFree": 100,
       "InodesUsedPercent": 80,
       "PartitionInfo": {"PartitionDevice": "/dev/vda1", "PartitionMountPoint": "/", "PartitionFstype": "ext4",
                         "PartitionOpts": ["rw", "relatime", "errors=remount-ro"]}},
      {"Path": "/mnt/my data", "Fstype": "vfat", "Total": 0, "Free": 0, "Used": 0, "UsedPercent": 0,
       "InodesTotal": 0, "InodesUsed": 0, "InodesFree": 0, "InodesUsedPercent": 0,
       "PartitionInfo": {"PartitionDevice": "/dev/vdb1", "PartitionMountPoint": "/mnt/my data",
                         "PartitionFstype": "vfat", "PartitionOpts": ["rw"]}},
      {"Path": "/home", "Fstype": "zfs", "Total": 5120, "Free": 5120, "Used": 0, "UsedPercent": 0,
       "InodesTotal": 0, "InodesUsed": 0, "InodesFree": 0, "InodesUsedPercent": 0,
       "PartitionInfo": {"PartitionDevice": "tank/home", "PartitionMountPoint": "/home", "PartitionFstype": "zfs",
                         "PartitionOpts": ["rw", "xattr"]}}]
  })js");
  EXPECT_EQ(info.ToJson(), expected) << info.ToJson().dump(2);
  // Whole percentages are written without a fraction.
  EXPECT_NE(info.ToJson().dump().find("\"InodesUsedPercent\":80,"), std::string::npos);
}

TEST_F(HostTree, HostIdFallsBackFromProductUuidToMachineIdToBootId) {
  put("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F4E4B32\n");
  // product_uuid takes precedence and is lowercased.
  EXPECT_EQ(inventory::HostData(src_).ID, "4c4c4544-0042-3510-8052-b4c04f4e4b32");
  fs::remove(fs::path(dir_.path()) / "sys/class/dmi/id/product_uuid");
  // A machine-id too short to use falls through to boot_id, which is also lowercased.
  put("etc/machine-id", "short\n");
  EXPECT_EQ(inventory::HostData(src_).ID, "08e0cc43-c1b8-4b4a-a203-cb9ab1c153c7");
}

TEST_F(HostTree, Virtualization) {
  EXPECT_EQ(inventory::HostData(src_).Virtualization, "kvm host");
  fs::remove(fs::path(dir_.path()) / "proc/modules");
  // Without kvm modules only the hypervisor flag remains, which gives "guest" with no system name.
  EXPECT_EQ(inventory::HostData(src_).Virtualization, "guest") << "only the hypervisor flag: no system name";
  put("sys/class/dmi/id/sys_vendor", "QEMU\n");
  EXPECT_EQ(inventory::HostData(src_).Virtualization, "kvm guest");
  // .dockerenv at the root wins over the QEMU vendor.
  put(".dockerenv", "");
  EXPECT_EQ(inventory::HostData(src_).Virtualization, "docker guest");
}

TEST_F(HostTree, MissingFactsStayEmpty) {
  inventory::Sources nothing;
  // A root that does not exist and no uname: every fact keeps its empty or zero value, and nothing
  // throws.
  nothing.root = dir_.file("no-such-root");
  nothing.uname = [] { return std::nullopt; };
  inventory::TopInfo info;
  info.Init(nothing);
  const json j = info.ToJson();
  EXPECT_EQ(j["Host"]["Hostname"], "");
  EXPECT_EQ(j["Cpu"]["NumCores"], 0);
  EXPECT_EQ(j["Mem"]["Total"], "0 MB");
  EXPECT_EQ(j["Networks"], json::array());
  EXPECT_EQ(j["Storage"], json::array());
}

TEST(Inventory, MemoryTexts) {
  const struct {
    uint64_t bytes;
    std::string text;
  } cases[] = {{8000000000, "8000 MB"}, {16777216000, "16777 MB"}, {999999, "0 MB"}, {1000000, "1 MB"}, {0, "0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(inventory::ConvertMemInfo({c.bytes, 0, 0, 0}).Total, c.text);
}

TEST(Inventory, UsagePercentages) {
  const inventory::PartitionInfo p{"/dev/sda1", "/data", "xfs", {"rw"}};
  const struct {
    inventory::FsUsage usage;
    double used, inodesUsed;
  } cases[] = {
      // Full for unprivileged users while blocks reserved for the administrator remain.
      {{0x58465342, 1000, 50, 0, 4096, 100, 0}, 100, 100},
      // An empty file system without inodes in use.
      {{0x58465342, 1000, 1000, 1000, 4096, 100, 100}, 0, 0},
      {{0x58465342, 0, 0, 0, 4096, 0, 0}, 0, 0},
      {{0x58465342, 100, 50, 50, 1024, 4, 3}, 50, 25},
  };
  for (const auto& c : cases) {
    inventory::StorageInfo s = inventory::StorageFrom(p, c.usage);
    EXPECT_DOUBLE_EQ(s.UsedPercent, c.used);
    EXPECT_DOUBLE_EQ(s.InodesUsedPercent, c.inodesUsed);
    EXPECT_EQ(s.Fstype, "xfs");
    EXPECT_EQ(s.Total, c.usage.blocks * c.usage.blockSize);
  }
}

TEST(Inventory, ThisHost) {
  inventory::TopInfo info;
  info.Init();
  char host[256] = {};
  // Passing size − 1 keeps the last byte zero even if the name is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info.Host.Hostname, host);
  EXPECT_EQ(info.Host.OperatingSys, "linux");
  EXPECT_FALSE(info.Host.KrnlVersion.empty());
  EXPECT_FALSE(info.Host.ID.empty());
  // NumCores counts configured processors, not only online ones.
  EXPECT_EQ(info.Cpu.NumCores, sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_NE(info.Mem.Total, "0 MB");
  bool loopback = false;
  for (const auto& n : info.Network) {
    if (n.Name == "lo") loopback = std::find(n.Flags.begin(), n.Flags.end(), "loopback") != n.Flags.end();
  }
  EXPECT_TRUE(loopback) << "the loopback interface lists its flag";
  bool root = false;
  for (const auto& s : info.Storage) root = root || s.Path == "/";
  EXPECT_TRUE(root) << "the root file system is a partition";
  std::vector<std::string> keys;
  const json j = info.ToJson();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The top-level members come out in this fixed order.
  EXPECT_THAT(keys, ::testing::ElementsAre("Host", "Cpu", "Mem", "Networks", "Storage"));
}

}  // namespace
