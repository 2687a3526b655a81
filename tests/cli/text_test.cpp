// The shared trim and lower-case helpers: ASCII only, whatever the locale.
#include <gtest/gtest.h>

#include <string>

#include "utils/text.h"

namespace {

TEST(Text, TrimSpaceAndToLower) {
  struct {
    std::string in, trimmed, lowered;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", " \t\n\v\f\r"},
      {"  Ab C\r\n", "Ab C", "  ab c\r\n"},
      {"\xc3\x84X\xa0", "\xc3\x84X\xa0", "\xc3\x84x\xa0"},  // bytes past ASCII are neither space nor case
      {"1-2_Z", "1-2_Z", "1-2_z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(utils::ToLower(c.in), c.lowered) << c.in;
  }
}

}  // namespace
