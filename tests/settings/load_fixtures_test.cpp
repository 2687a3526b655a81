// Every settings file under tests/fixtures/settings/load/ is loaded and its messages compared
// with the .expect file beside it.
//
// .expect format: one expected message per line, "{path}" standing for the path given to
// Load. Lines are grouped by blank lines; groups may come in any order, the lines of one group
// must stand together (in any order among themselves). An empty file means the load succeeds.
// Lines starting with "#" are comments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/lines.h"
#include "test_util.h"

namespace {

const std::string kFixtureDir = std::string(KNARVEL_SOURCE_DIR) + "/tests/fixtures/settings/load";

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kFixtureDir)) {
    if (e.path().extension() == ".yaml") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Expected groups of lines.
std::vector<std::vector<std::string>> readExpect(const std::string& file, const std::string& path) {
  std::vector<std::vector<std::string>> groups(1);
  for (const auto& line : testsupport::SplitLines(ReadFile(file))) {
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      if (!groups.back().empty()) groups.emplace_back();
      continue;
    }
    groups.back().push_back(replaceAll(line, "{path}", path));
  }
  if (groups.back().empty()) groups.pop_back();
  return groups;
}

class LoadFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(LoadFixture, MessagesMatch) {
  const std::string path = kFixtureDir + "/" + GetParam() + ".yaml";
  const std::string expectPath = kFixtureDir + "/" + GetParam() + ".expect";
  // A missing .expect would read as "the load succeeds".
  ASSERT_TRUE(std::filesystem::is_regular_file(expectPath)) << expectPath << " is missing";
  const auto groups = readExpect(expectPath, path);
  settings::LoadResult r = settings::Load(path);

  if (groups.empty()) {
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.config.has_value());
    return;
  }
  ASSERT_TRUE(r.err) << "load succeeded but messages were expected";
  EXPECT_FALSE(r.config.has_value()) << "a failed load gives no record";
  const std::vector<std::string> actual = testsupport::SplitLines(r.err.text());

  std::vector<std::string> expectedAll;
  for (const auto& g : groups) expectedAll.insert(expectedAll.end(), g.begin(), g.end());
  std::vector<std::string> a = actual, e = expectedAll;
  std::sort(a.begin(), a.end());
  std::sort(e.begin(), e.end());
  ASSERT_EQ(a, e) << "actual text:\n" << r.err.text();

  // The lines of one group stand together.
  for (const auto& g : groups) {
    if (g.size() < 2) continue;
    std::vector<size_t> at;
    for (const auto& line : g) {
      at.push_back(static_cast<size_t>(std::find(actual.begin(), actual.end(), line) - actual.begin()));
    }
    std::sort(at.begin(), at.end());
    EXPECT_EQ(at.back() - at.front(), g.size() - 1) << "group split apart in:\n" << r.err.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LoadFixture, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
