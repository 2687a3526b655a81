// scripts/check-includes on a small controller tree made for each case: an include of a folder
// above fails with its file and line in either form, "folder/..." and <folder/...>; headers of
// the system and of libraries in angle brackets are not the controller's folders and pass.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;
using testsupport::RunProgram;
using testsupport::TempDir;

namespace {

const std::string kCheck = std::string(KNARVEL_SOURCE_DIR) + "/scripts/check-includes";

TEST(CheckIncludes, BothFormsOfTheControllersFolders) {
  struct Case {
    const char* what;
    const char* file;     // under ctl/
    const char* include;  // its second line
    const char* said;     // what the check says after "ctl/<file>:2: ", "" when it passes
  } cases[] = {
      {"quoted, a folder above", "utils/paths.cpp", "#include \"web/config.h\"",
       "utils/ may not include \"web/...\", a folder above it"},
      {"angle brackets, a folder above", "utils/paths.cpp", "#include <web/config.h>",
       "utils/ may not include <web/...>, a folder above it"},
      {"angle brackets, blanks around include", "log/log.h", "#  include   <settings/settings.h>",
       "log/ may not include <settings/...>, a folder above it"},
      {"angle brackets, tabs and no blank before the name", "web/client.cpp", "\t#\tinclude<controller/run.h>",
       "web/ may not include <controller/...>, a folder above it"},
      {"quoted, no folder of the controller", "yaml/tree.cpp", "#include \"frob/x.h\"",
       "yaml/ may not include \"frob/...\" (not a folder of the controller)"},
      {"quoted, its own folder", "web/client.cpp", "#include \"web/config.h\"", ""},
      {"angle brackets, a folder below", "web/client.cpp", "#include <utils/error.h>", ""},
      {"angle brackets, its own folder", "spk/spk.cpp", "#include <spk/message.h>", ""},
      {"a standard header", "utils/paths.cpp", "#include <string>", ""},
      {"a system header in a folder", "utils/paths.cpp", "#include <sys/stat.h>", ""},
      {"nats.c", "utils/paths.cpp", "#include <nats/nats.h>", ""},
      {"spdlog", "utils/paths.cpp", "#include <spdlog/spdlog.h>", ""},
      {"yaml-cpp, whose name begins like yaml/", "utils/paths.cpp", "#include <yaml-cpp/yaml.h>", ""},
      {"nlohmann json", "utils/paths.cpp", "#include <nlohmann/json.hpp>", ""},
      {"a library folder named like a controller folder further in", "utils/paths.cpp", "#include <boost/log/core.hpp>",
       ""},
      {"a generated header without a folder", "messaging/client.cpp", "#include \"requests.pb.h\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write(std::string("ctl/") + c.file, std::string("// one include\n") + c.include + "\n");
    auto result = RunProgram({kCheck, dir.file("ctl")});
    if (*c.said == '\0') {
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, dir.file("ctl/") + c.file + ":2: " + c.said + "\n");
      EXPECT_THAT(result.err, HasSubstr("check-includes: the order is app controller web"));
    }
  }
}

}  // namespace
