// The key check, the YAML error rewriting and the validation response on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings.h"
#include "settings/workload.h"
#include "test_util.h"

namespace {

// A fresh response is valid and its Error is empty. Add appends one entry, AddLines appends one
// entry per line of its text, and Error joins the entries with line feeds in the order they were
// added.
TEST(ValidationResponse, JoinsOneMessagePerLine) {
  settings::ValidationResponse r;
  EXPECT_TRUE(r.IsValid());
  EXPECT_EQ(r.Error(), "");
  r.Add("first");
  r.AddLines("second\nthird");
  // The repeated text is kept as an entry of its own, so the count below is 4 and not 3.
  r.Add("first");
  EXPECT_FALSE(r.IsValid());
  EXPECT_EQ(r.Error(), "first\nsecond\nthird\nfirst");
  EXPECT_EQ(r.Errors().size(), 4u);
  EXPECT_EQ(r.Errors()[1].text(), "second");
  EXPECT_TRUE(r.HasError("third"));
  // The joined text of two entries is not itself an entry, so HasError turns it down while it
  // accepts the single entry "third".
  EXPECT_FALSE(r.HasError("second\nthird"));
  // A single error is kept whole, even across lines.
  settings::ValidationResponse one = settings::toValidationResponse(utils::Error("a\nb"));
  EXPECT_EQ(one.ErrorsList(), std::vector<std::string>{"a\nb"});
}

// Each list is compared in order, so the order in which buildValidationMap gives the keys is
// checked as well.
TEST(KeyLists, DerivedFromTheRecords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(
      settings::buildValidationMap<settings::Definition>(),
      (V{"kind", "parallel", "run", "on_config_change", "start_command", "stop_command", "timeout", "attachments"}));
  EXPECT_EQ(settings::buildValidationMap<settings::CommandDefinition>(),
            (V{"command", "timeout", "sample_after", "stop", "abort_condition"}));
  EXPECT_EQ(settings::buildValidationMap<settings::ParallelDefinition>(), (V{"mode", "workers", "num_workers"}));
  EXPECT_EQ(settings::buildValidationMap<settings::AbortDefinition>(), (V{"condition", "attempt_every"}));
}

// ValidateFile on its own, where Load would stop earlier at the record reading.
TEST(ValidateFile, Table) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string message;  // "{path}" stands for the path; empty means no error
  };
  // The passing cases show that keys outside workload, keys inside attachments or workers, and
  // keys under run or parallel that belong to other records are all let through.
  const std::vector<Case> cases = {
      {"", ""},
      {"global_settings: {bogus: 1}\n", ""},
      {"workload: run\n", "{path} workload: invalid syntax"},
      {"workload: 5\n", "{path} workload: invalid syntax"},
      {"workload: [a]\n", "{path} workload: invalid syntax"},
      {"workload:\n", "{path} workload: invalid syntax"},
      {"workload:\n  kind: sync\n  attachments:\n    - {bogus: 1}\n  parallel:\n    mode: local\n    workers: [{x: "
       "1}]\n",
       ""},
      {"workload:\n  run:\n    mode: local\n", ""},
      {"workload:\n  parallel:\n    condition: x\n    attempt_every: 1s\n", ""},
      {"workload:\n  on_config_change:\n    command: a\n    abort_condition:\n      condition: x\n      bogus: 2\n",
       "{path} workload: invalid syntax: bogus"},
      {"workload:\n  run:\n    abort_condition:\n    command: x\n", "{path} workload: invalid syntax: abort_condition"},
      {"workload:\n  abort_condition:\n", "{path} workload: invalid syntax: abort_condition"},
      {"workload:\n  true: x\n", "{path} workload: invalid syntax"},
      {"workload:\n  ? [a]\n  : x\n", "{path} workload: invalid syntax"},
      {"workload:\n  '1': x\n", "{path} workload: invalid syntax: 1"},
      {"workload:\n  run:\n    1: x\n", "{path} workload: invalid syntax: run"},
      {"workload:\n  kind: sync\n  run: {}\n", "{path} workload: invalid syntax: run"},
  };
  // In the refused cases, a non-string key at the workload level gives no name (true, a sequence).
  // One level down, it names its parent (run for the key 1), while a quoted '1' is a string and
  // names itself. An empty value or {} where a mapping belongs names that key.
  for (const auto& c : cases) {
    // Every case writes the same file name and replaces the previous content, so p stays the same
    // from case to case.
    std::string p = WriteIn(dir, "settings.yaml", c.content);
    utils::Error err = settings::ValidateFile(p);
    std::string want = c.message;
    // Six is the length of "{path}"; find takes its first place, and each non-empty message holds
    // it once.
    if (!want.empty()) want.replace(want.find("{path}"), 6, p);
    EXPECT_EQ(err.text(), want) << c.content;
    EXPECT_EQ(static_cast<bool>(err), !want.empty()) << c.content;
  }
  // A missing file fails at opening, before any YAML rewrite, so its message has no workload
  // prefix.
  EXPECT_EQ(settings::ValidateFile(dir.file("missing")).text(),
            "open " + dir.file("missing") + ": no such file or directory");
}

// ToYamlSyntaxError takes the first "line N" with digits from the parser message and looks up the
// key on or above that line of the file. It prints the path, "[line N]", workload and that key. If
// the message has no line number at all, the bracket and the key are left out.
TEST(ToYamlSyntaxError, Table) {
  TempDir dir;
  std::string p = WriteIn(dir, "s.yaml",
                          "global_settings:\n"     // 1
                          "  out_directory: /x\n"  // 2
                          "workload:\n"            // 3
                          "  kind: sync\n"         // 4
                          "  run:\n"               // 5
                          "    # a comment\n"      // 6
                          "    command: [x\n"      // 7
                          "  attachments:\n"       // 8
                          "    - a\n"              // 9
                          "    my-key: 1\n");      // 10, then an empty line 11
  struct Case {
    std::string error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"yaml: line 7: did not find expected ',' or ']'", p + " [line 7] workload: command: invalid syntax"},
      {"yaml: line 6: x", p + " [line 6] workload: run: invalid syntax"},
      {"yaml: unmarshal errors:\n  line 9: cannot unmarshal !!map into text\n  line 2: other",
       p + " [line 9] workload: attachments: invalid syntax"},
      {"yaml: line 10: bad", p + " [line 10] workload: attachments: invalid syntax"},
      {"yaml: line 11: at the end", p + " [line 11] workload: attachments: invalid syntax"},
      {"yaml: line 12: beyond", p + " [line 12] workload: : invalid syntax"},
      {"yaml: line 0: zero", p + " [line 0] workload: : invalid syntax"},
      {"yaml: line 99999999999999999999999: huge", p + " [line 99999999999999999999999] workload: : invalid syntax"},
      {"yaml: line x: none; then line 4", p + " [line 4] workload: kind: invalid syntax"},
      {"yaml: control characters are not allowed", p + " workload: invalid syntax"},
      {"", p + " workload: invalid syntax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::ToYamlSyntaxError(p, utils::Error(c.error)).text(), c.message) << c.error;
  }
  // A file that cannot be read leaves the key empty.
  std::string gone = dir.file("gone.yaml");
  EXPECT_EQ(settings::ToYamlSyntaxError(gone, utils::Error("yaml: line 1: x")).text(),
            gone + " [line 1] workload: : invalid syntax");
}

// Going by these expectations, a line is a key only when, after blanks and tabs, a letter or
// underscore starts a run of letters, digits or underscores followed at once by a colon. Any other
// line sends the search back to the nearest earlier key line, and if there is none the key is
// empty.
TEST(FetchKeyByLineNumber, Table) {
  const std::string text =
      "- item\n"         // 1
      "_key1: a\n"       // 2
      "  \tnested_2:\n"  // 3
      "9lives: x\n"      // 4
      "my-key: y\n"      // 5
      "   # comment\n"   // 6
      "key : spaced\n";  // 7, then empty line 8
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line 1", ""},         {"line 2", "_key1"},    {"line 3", "nested_2"}, {"line 4", "nested_2"},
      {"line 5", "nested_2"}, {"line 6", "nested_2"}, {"line 7", "nested_2"}, {"line 8", "nested_2"},
      {"line 9", ""},         {"line 0", ""},         {"line -2", ""},        {"line", ""},
      {"line 2x", ""},        {"3", "nested_2"},
  };
  for (const auto& [mark, key] : cases) {
    EXPECT_EQ(settings::fetchKeyByLineNumberInText(text, mark), key) << mark;
  }
}

// The expectations show the workload section read into a record that is returned even when
// validation fails. No record comes back when the section is absent or the file cannot be parsed
// or opened.
TEST(LoadFromPath, Results) {
  TempDir dir;
  std::string none = WriteIn(dir, "none.yaml", "global_settings: {}\n");
  settings::LoadFromPathResult r = settings::LoadFromPath(none);
  EXPECT_FALSE(r.definition);
  EXPECT_TRUE(r.response.IsValid());

  std::string invalid = WriteIn(dir, "invalid.yaml", "workload:\n  kind: async\n  run:\n    command: a\n");
  r = settings::LoadFromPath(invalid);
  ASSERT_TRUE(r.definition);
  EXPECT_EQ(r.definition->Kind, "async");
  // An async kind needs sample_after; the error carries the path and the workload prefix but no
  // line number.
  EXPECT_EQ(r.response.Error(), invalid + " workload: 'sample_after' key was expected for async workload.");
  // Validate reads the file again and gives the same answer.
  EXPECT_EQ(r.definition->Validate(invalid).Error(), r.response.Error());

  // Only the workload section is read into the record: other sections may hold anything.
  std::string other =
      WriteIn(dir, "other.yaml", "stages: {readiness: {min_samples: -1}}\nworkload:\n  start_command: a\n");
  r = settings::LoadFromPath(other);
  ASSERT_TRUE(r.definition);
  EXPECT_TRUE(r.response.IsValid()) << r.response.Error();
  EXPECT_FALSE(r.definition->Run) << "LoadFromPath does not convert the legacy form";

  std::string broken = WriteIn(dir, "broken.yaml", "workload:\n  kind: [sync\n");
  r = settings::LoadFromPath(broken);
  EXPECT_FALSE(r.definition);
  EXPECT_EQ(r.response.ErrorsList().size(), 1u);
  // A parse failure goes through the YAML rewrite and becomes a single error that starts with the
  // path and a bracketed line.
  EXPECT_EQ(r.response.Error().rfind(broken + " [line ", 0), 0u) << r.response.Error();

  r = settings::LoadFromPath(dir.file("missing.yaml"));
  EXPECT_FALSE(r.definition);
  EXPECT_EQ(r.response.Error(), "open " + dir.file("missing.yaml") + ": no such file or directory");
}

}  // namespace
