// The simulator's open scans /sys/class/thermal for the host temperature. So that no test reads
// the real one (and what a TS sensor reports does not depend on the machine), the test program
// runs in a private user and mount namespace whose /sys/class/thermal is an empty tmpfs; the
// tests that need zones lay out their own (thermal_test.cpp).
//
// ctest runs every test as a process of its own, so the program enters the namespace itself,
// before anything else runs, instead of starting itself again under unshare(1): that second
// start cost as much as the test. Where the namespace cannot be entered so, the program starts
// itself again among the zones as before, and runs as it is where that cannot be done either.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/thermal_zones.h"

namespace {

bool WriteProcFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// What unshare -rm and the tmpfs mount do, after the unshare: this user is root in the new user
// namespace, mounts do not reach the host's, and an empty tmpfs lies over /sys/class/thermal.
bool MapUserAndMountEmptyThermal(uid_t uid, gid_t gid) {
    return WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("thermal", "/sys/class/thermal", "tmpfs", 0, nullptr) == 0;
}

// Enters the namespace in this process. A child tries the same steps first, so that a machine
// where one of them fails leaves this process untouched (none can be undone once taken). The
// child has one thread whatever this process has, and a process with more threads cannot enter
// a user namespace: a refused unshare here changes nothing, so it falls back too.
bool EnterEmptyThermalNamespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && MapUserAndMountEmptyThermal(uid, gid)
                  ? 0
                  : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return false;
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (MapUserAndMountEmptyThermal(uid, gid)) return true;
    std::fprintf(stderr,
                 "pvtc_test: entering the namespace with an empty /sys/class/thermal "
                 "failed after a trial run succeeded\n");
    std::_Exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    // Set in a program started again among the zones, which is in its namespace already.
    const char *const kStartedAgain = "PVTC_TEST_NO_THERMAL";
    if (std::getenv(kStartedAgain) == nullptr && !EnterEmptyThermalNamespace()) {
        testsupport::RerunAmongThermalZones(argc, argv, kStartedAgain, {});
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
