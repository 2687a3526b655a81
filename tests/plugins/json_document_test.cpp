// Strict JSON parsing of outside text, shared by the plug-ins.
#include <string>

#include <gtest/gtest.h>

#include "common/json_document.h"

namespace {

TEST(JsonDocument, OnlyOneWholeDocumentIsAccepted) {
  // Depth is counted only outside strings: the escaped-quote case writes an escaped backslash
  // followed by an escaped quote, so the string goes on across the braces. An object counts as a
  // level, so kMaxJsonDepth arrays inside one object are one level too many. A NUL byte is refused
  // wherever it stands.
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"object", R"({"a":[1,2]})", true},
      {"white space around", " \t\r\n[1] \n", true},
      {"scalar", "42", true},
      {"nesting at the limit", std::string(kMaxJsonDepth, '[') + "1" + std::string(kMaxJsonDepth, ']'), true},
      {"nesting beyond the limit", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false},
      {"brackets in a string", R"(["x)" + std::string(kMaxJsonDepth + 1, '[') + R"(", "{"])", true},
      {"brackets behind an escaped quote", R"(["\\\")" + std::string(kMaxJsonDepth + 1, '{') + R"("])", true},
      {"objects beyond the limit", R"({"a":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
       false},
      {"empty", "", false},
      {"NUL and data behind", std::string("{\"a\":1}\0garbage", 15), false},
      {"NUL behind", std::string("{\"a\":1}\0", 8), false},
      {"NUL before", std::string("\0{\"a\":1}", 8), false},
      {"data behind", R"({"a":1} x)", false},
      {"two documents", "[1][2]", false},
      {"comment", "/* c */ [1]", false},
      {"unclosed", R"({"a":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_json_document(c.text).has_value(), c.accepted);
  }
  // value() throws when the document is refused, so a wrong result fails here too.
  EXPECT_EQ(parse_json_document(R"( {"a":[1,"x"]} )").value()["a"][1], "x");
}

TEST(JsonDocument, ParseJsonRaisesTheLibraryErrorAlsoForANulByteAndDeepNesting) {
  try {
    // The message copies the library's format; byte 4 is the NUL, one past the three bytes of [1].
    parse_json(std::string("[1]\0[2]", 7));
    ADD_FAILURE() << "accepted";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_STREQ(e.what(),
                 "[json.exception.parse_error.101] parse error at byte 4: syntax error: a NUL byte is not JSON");
  }
  EXPECT_THROW(parse_json("[1] x"), nlohmann::json::parse_error);
  try {
    // Five bytes of {"a": and then 128 brackets put the level that opens too deep at byte 5 + 128
    // = 133.
    parse_json(R"({"a":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}");
    ADD_FAILURE() << "accepted";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_STREQ(e.what(),
                 "[json.exception.parse_error.101] parse error at byte 133: nested deeper than 128 arrays and objects");
  }
  // kMaxJsonDepth nested arrays are accepted, and the outermost holds one element.
  EXPECT_EQ(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).size(), 1u);
  EXPECT_EQ(parse_json(" [1] \n"), nlohmann::json::array({1}));

  // Where the library meets an error of its own before the level that opens too deep, that
  // error is the one raised.
  const std::string deeper(kMaxJsonDepth + 1, '[');
  // Each case holds one of the library's own errors ahead of a run of kMaxJsonDepth + 1 brackets.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a bad literal before", R"({"a":x,"b":)" + deeper},
      {"a control character in a string before", "[\"a\nb\"," + deeper},
      {"a whole document before", "[] " + deeper},
      {"a value where a comma belongs, at the level too deep", std::string(kMaxJsonDepth, '[') + "1" + deeper},
      {"a number beyond a double before", "[1e999," + deeper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string library_error;
    try {
      // The library's own parse gives the message that parse_json has to reproduce word for word.
      [[maybe_unused]] auto document = nlohmann::json::parse(c.text);
    } catch (const nlohmann::json::exception& e) {
      library_error = e.what();
    }
    // Makes sure that the library really refuses the case, so the comparison below has something
    // to compare.
    ASSERT_NE(library_error, "");
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(e.what(), library_error);
    }
  }
}

}  // namespace
