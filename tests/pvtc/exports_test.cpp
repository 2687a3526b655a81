// The shared library's dynamic interface: the names it defines and the libraries it needs.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/run_program.h"

namespace {

// The path is built from the product directory that the build defines.
const std::string kLibrary = std::string(KNARVEL_PRODUCT_DIR) + "/libpvtc-driver.so";

// Output lines of a tool run on the library; the tool must succeed.
std::vector<std::string> ToolLines(std::vector<std::string> argv) {
    // The library is always the tool's last argument. A non-zero exit fails the test, but whatever
    // output was read is still returned as lines.
    argv.push_back(kLibrary);
    const testsupport::ProgramResult r = testsupport::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

bool StartsWith(const std::string &s, const std::string &prefix) {
    // When s is shorter than prefix, compare covers all of s and differs, so the result is false
    // without reading past the end.
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(Exports, ExactlyTheInterfaceNames) {
    std::set<std::string> expected;
    std::ifstream in(std::string(KNARVEL_SOURCE_DIR) + "/tests/pvtc/exports.txt");
    ASSERT_TRUE(in.good());
    // Blank lines and lines starting with # are skipped, and every other line is taken verbatim as
    // a name.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') expected.insert(line);
    }

    // Toolchain-made symbols of every shared library, and the sanitizers' ODR indicators.
    const std::set<std::string> toolchain = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    std::set<std::string> exported;
    // In POSIX format each line starts with the symbol name and a space, so the name is everything
    // before the first space.
    for (const std::string &line : ToolLines({PVTC_NM, "-D", "--defined-only", "--format=posix"})) {
        const std::string name = line.substr(0, line.find(' '));
        if (toolchain.count(name) != 0 || StartsWith(name, "__odr_asan")) continue;
        exported.insert(name);
    }
    // Checking both ways makes a listed name absent from the library fail, and an unlisted export
    // fail as well.
    for (const auto &name : expected) EXPECT_EQ(exported.count(name), 1u) << "missing: " << name;
    for (const auto &name : exported) EXPECT_EQ(expected.count(name), 1u) << "extra: " << name;
}

TEST(Exports, NeedsOnlyLibcAndPlatform) {
    std::set<std::string> allowed = {"libc.so.6", "libpvtc-platform.so"};
#ifdef PVTC_TEST_SANITIZED
    const std::vector<std::string> sanitizer_prefixes = {"libasan.so", "libubsan.so"};
#else
    const std::vector<std::string> sanitizer_prefixes;
#endif
    int needed = 0;
    // readelf marks each dependency with (NEEDED) and prints its name in square brackets.
    for (const std::string &line : ToolLines({PVTC_READELF, "-d"})) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('[');
        const auto close = line.find(']');
        ASSERT_NE(open, std::string::npos);
        const std::string lib = line.substr(open + 1, close - open - 1);
        ++needed;
        bool ok = allowed.count(lib) != 0;
        for (const auto &p : sanitizer_prefixes) ok = ok || StartsWith(lib, p);
        EXPECT_TRUE(ok) << "unexpected needed library " << lib;
    }
    // At least one dependency must be found, so output that matched nothing does not pass.
    EXPECT_GE(needed, 1);
}

#ifndef PVTC_TEST_SANITIZED
// Outside the sanitized build nothing runs when the library is loaded but the toolchain's own
// single entry.
TEST(Exports, NoStaticConstructors) {
    for (const std::string &line : ToolLines({PVTC_READELF, "-d"})) {
        if (line.find("(INIT_ARRAYSZ)") == std::string::npos) continue;
        // 8 bytes is one pointer on a 64-bit target. If no INIT_ARRAYSZ line is printed, nothing
        // is checked.
        EXPECT_NE(line.find(" 8 (bytes)"), std::string::npos) << line;
    }
}
#endif

}  // namespace
