// Product paths, file checks and the host address lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Writes "x" to dir/name with this mode; gives the path.
std::string FileWithMode(const TempDir& dir, const std::string& name, mode_t mode) {
  // chmod's result is ignored; the mode is set after the write, so a mode without write permission
  // such as 0400 still leaves the content there.
  const std::string p = dir.write(name, "x");
  chmod(p.c_str(), mode);
  return p;
}

// CleanPath works on the text alone: repeated slashes, "." and ".." are resolved, ".." at the root
// is dropped, a relative path keeps a leading "..", and an empty result becomes ".".
TEST(Paths, CleanAndJoin) {
  struct {
    std::string in, out;
  } cases[] = {
      {"/data/out/", "/data/out"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
      {"./", "."},
      {"a/b/..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::CleanPath(c.in), c.out) << c.in;
  // Joining also cleans, so the trailing slash of the first part is not doubled.
  EXPECT_EQ(utils::JoinPath({"/data/out/", "nats.json"}), "/data/out/nats.json");
  EXPECT_EQ(utils::JoinPath({"/opt", "ostrivan-knarvel", "runtime"}), "/opt/ostrivan-knarvel/runtime");
  EXPECT_EQ(utils::DirName("/x/y/knarvel-ctl"), "/x/y");
}

TEST(Paths, ProductSelectorAndDirectories) {
  TempDir with, without;
  FileWithMode(with, "knarvel-runtime", 0755);
  const std::string selfWith = (fs::path(with.path()) / "knarvel-ctl").string();
  const std::string selfWithout = (fs::path(without.path()) / "knarvel-ctl").string();

  // The product selector is process-wide state; this test ends by setting it back to the value it
  // starts with.
  utils::SetProduct("atelor");
  EXPECT_EQ(utils::DefaultKnarvelDirectory(), "/opt/ostrivan-knarvel/atelor");
  EXPECT_EQ(utils::ProductDirectoryFor(selfWith), "/opt/ostrivan-knarvel/atelor");  // looks for "knarvel"
  FileWithMode(with, "knarvel", 0755);
  EXPECT_EQ(utils::ProductDirectoryFor(selfWith), with.path());
  // An unknown name leaves the selection as it was, so the default directory does not change.
  utils::SetProduct("something-else");
  EXPECT_EQ(utils::DefaultKnarvelDirectory(), "/opt/ostrivan-knarvel/atelor");

  utils::SetProduct("runtime");
  EXPECT_EQ(utils::DefaultKnarvelDirectory(), "/opt/ostrivan-knarvel/runtime");
  EXPECT_EQ(utils::ProductDirectoryFor(selfWith), with.path());
  // Nothing of the engine's name lies beside selfWithout, so the default directory is given.
  EXPECT_EQ(utils::ProductDirectoryFor(selfWithout), "/opt/ostrivan-knarvel/runtime");
  // a directory of the engine's name counts too
  fs::create_directory(fs::path(without.path()) / "knarvel-runtime");
  EXPECT_EQ(utils::ProductDirectoryFor(selfWithout), without.path());

  utils::PathResult self = utils::ProductExecutableDirectory();
  EXPECT_FALSE(self.err);
  EXPECT_EQ(self.path, "/opt/ostrivan-knarvel/runtime");  // the test binary has no engine beside it
  EXPECT_EQ(utils::DefaultSettingsPath(), "/opt/ostrivan-knarvel/runtime/settings.yaml");
  utils::SetProduct("atelor");
}

TEST(Paths, WorkDirectory) {
  // A null home falls back to /root; a trailing slash on home is not doubled.
  EXPECT_EQ(utils::WorkDirectoryForHome(nullptr), "/root/.ostrivan");
  EXPECT_EQ(utils::WorkDirectoryForHome("/home/u/"), "/home/u/.ostrivan");
  std::string wd = utils::WorkDirectory();
  // Only the suffix is checked, because the real home differs by machine; 9 is its length.
  EXPECT_EQ(wd.substr(wd.size() - 9), ".ostrivan");
}

// Readability follows the mode bits, not an attempt to open: 0004 counts as readable, and 0 and
// 0200 do not, even for root. CheckPermissions gives an empty text when the file passes.
TEST(Paths, FileChecks) {
  TempDir d;
  struct {
    mode_t mode;
    bool readable;
    std::string check;
  } cases[] = {
      {0644, true, ""}, {0400, true, ""}, {0004, true, ""}, {0200, false, "not readable"}, {0, false, "not readable"}};
  for (const auto& c : cases) {
    std::string p = FileWithMode(d, "f" + std::to_string(c.mode), c.mode);
    EXPECT_TRUE(utils::FileExists(p));
    EXPECT_EQ(utils::IsReadable(p), c.readable) << std::oct << c.mode;
    EXPECT_EQ(utils::CheckPermissions(p).text(), c.check) << std::oct << c.mode;
  }
  EXPECT_EQ(utils::CheckPermissions("").text(), "not specified");
  EXPECT_EQ(utils::CheckPermissions((fs::path(d.path()) / "missing").string()).text(), "doesn't exist");
  EXPECT_FALSE(utils::IsReadable((fs::path(d.path()) / "missing").string()));
}

TEST(Paths, UnsearchableParentIsMissing) {
  // The parent below loses search permission (0600), so the file cannot be reached and reports as
  // missing, not as unreadable; root passes that check regardless.
  if (geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  TempDir d;
  fs::create_directory(fs::path(d.path()) / "closed");
  std::string p = (fs::path(d.path()) / "closed" / "settings.yaml").string();
  std::ofstream(p) << "x";
  chmod((fs::path(d.path()) / "closed").c_str(), 0600);
  EXPECT_FALSE(utils::FileExists(p));
  EXPECT_EQ(utils::CheckPermissions(p).text(), "doesn't exist");
}

// Cases that need a private namespace that the test lays out (network: the address lookup;
// mount: the user database) re-run this program there with KNARVEL_NETNS_CASE set.
void runInNamespace(const char* unshare_option, const std::string& setup, const std::string& test,
                    std::vector<std::string> env = {}) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private namespace";
  // The test program re-runs itself by its own path, found through /proc.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The variable lets the NetnsOnly cases run; in an ordinary run they skip.
  env.push_back("KNARVEL_NETNS_CASE=1");
  // The shell runs setup inside the new namespace, then replaces itself with this program
  // restricted to one NetnsOnly case; self is passed as $0.
  testsupport::ProgramResult r =
      testsupport::RunProgram({"/usr/bin/unshare", unshare_option, "/bin/sh", "-c",
                               setup + " && exec \"$0\" --gtest_filter=NetnsOnly." + test, self},
                              "", env);
  // A system that refuses the namespace gives a skip rather than a failure.
  if (r.status != 0 && r.err.find("Operation not permitted") != std::string::npos) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

void runInNetns(const std::string& setup, const std::string& test) { runInNamespace("-n", setup, test); }

TEST(Paths, WorkDirectoryFromALongUserEntry) {
  if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // An entry longer than the size the system suggests for the lookup buffer (1024 here).
  TempDir d;
  // 200 characters of home and a 3000-character comment field make the entry several times longer
  // than the suggested buffer.
  std::string home = (fs::path(d.path()) / std::string(200, 'h')).string();
  std::string passwd = FileWithMode(d, "passwd", 0644);
  std::ofstream(passwd) << "root:x:0:0:" << std::string(3000, 'g') << ":" << home << ":/bin/sh\n";
  // The bind mount shows the written passwd file as /etc/passwd only inside the private mount
  // namespace.
  runInNamespace("-m", "mount --bind '" + passwd + "' /etc/passwd", "UserDatabaseHome",
                 {"KNARVEL_EXPECT_HOME=" + home});
}

// Only the loopback is up, so the lookup has no other interface to report.
TEST(Paths, IpAndMacLoopbackOnly) { runInNetns("ip link set lo up", "LoopbackOnly"); }

TEST(Paths, IpAndMacPicksTheAddressOwner) {
  // v1's address carries a label, as an alias address does: the MAC is still v1's
  runInNetns(
      "ip link add v2 type veth peer name v2p && ip link add v1 type veth peer name v1p && "
      "ip link set v1 address 52:54:00:ab:cd:ef && "
      "ip addr add 10.0.0.12/8 dev v2 && ip addr add 10.0.0.1/8 dev v1 label v1:7",
      "TwoInterfaces");
}

TEST(Paths, IpAndMacNoAddressTakesTheLastInterfaceWithOne) {
  if (!fs::exists("/proc/sys/net/ipv6")) GTEST_SKIP() << "needs IPv6";
  // The address list holds every IPv4 address before any IPv6 one, so the last address
  // listed (v1's) is not on the last interface that has one (v2).
  runInNetns(
      "ip link set lo up && ip link add v1 type veth peer name v1p && ip link add v2 type veth peer name v2p && "
      "ip link set v2 address 52:54:00:00:00:02 && "
      "ip -6 addr add fd00::1/64 dev v1 nodad && ip addr add 127.0.0.2/8 dev v2",
      "LastInterfaceWithAnAddress");
}

// These cases depend on the namespace that the Paths tests lay out, and skip when run directly.
class NetnsOnly : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KNARVEL_NETNS_CASE") == nullptr) GTEST_SKIP() << "runs inside its own network namespace";
  }
};

TEST_F(NetnsOnly, LoopbackOnly) {
  utils::IpAndMac r = utils::GetIpAndMacAddress();
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.ip, "");
  EXPECT_EQ(r.mac, "");  // the last interface with an address is the loopback
}

TEST_F(NetnsOnly, UserDatabaseHome) {
  EXPECT_EQ(utils::WorkDirectory(), std::string(std::getenv("KNARVEL_EXPECT_HOME")) + "/.ostrivan");
}

TEST_F(NetnsOnly, LastInterfaceWithAnAddress) {
  utils::IpAndMac r = utils::GetIpAndMacAddress();
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.ip, "");
  EXPECT_EQ(r.mac, "52:54:00:00:00:02");
}

TEST_F(NetnsOnly, TwoInterfaces) {
  utils::IpAndMac r = utils::GetIpAndMacAddress();
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.ip, "10.0.0.1");
  EXPECT_EQ(r.mac, "52:54:00:ab:cd:ef");
}

}  // namespace
