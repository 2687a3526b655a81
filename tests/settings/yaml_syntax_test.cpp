// Documents that YAML itself refuses are refused by Load and by the key check, with the line
// where the faulty construct starts; valid documents of every form still load.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "settings/workload.h"
#include "test_util.h"

namespace {

struct Invalid {
  std::string name;
  std::string content;
  int line;         // line of the rewritten error
  std::string key;  // key the rewritten error names
};

// Each class of invalid document, with the line a reader is sent to.
const std::vector<Invalid> kInvalid = {
    // A key line without a colon inside a mapping, and a value or scalar after a mapping.
    {"key_without_colon", "workload:\n  kind: sync\n  start_command: x\n  timeout\n", 4, "start_command"},
    {"key_without_colon_last", "workload:\n  kind: sync\n  start_command: x\n  timeout", 4, "start_command"},
    {"workload_brace_last_line", "workload:\n  kind: sync\n  start_command: x\nworkload:{}", 4, "workload"},
    {"workload_brace_last_line_nl", "workload:\n  kind: bogus\nworkload:{}\n", 3, "workload"},
    {"value_after_mapping", "foo:\n  bar\ninvalid\n", 3, "foo"},
    {"missing_colon", "top1:\n  key1: val1\ntop2\n", 3, "key1"},
    {"scalar_after_sequence", "key:\n - item1\n - item2\ninvalid\n", 4, "key"},
    // Document markers and directives.
    {"content_after_document_end", "---\nkey: value\n... invalid\n", 3, "key"},
    {"directive_without_document", "%YAML 1.2\n", 2, ""},
    {"directive_after_open_document", "---\nkey: value\n%YAML 1.2\n---\nother: 1\n", 3, "key"},
    {"tag_directive_after_open_document", "!foo \"bar\"\n%TAG ! tag:example.com,2000:app/\n---\n!foo \"bar\"\n", 2, ""},
    {"yaml_directive_twice", "%YAML 1.2\n%YAML 1.2\n---\nkey: 1\n", 2, ""},
    {"yaml_directive_comment_unseparated", "%YAML 1.2#comment\n---\nkey: 1\n", 1, ""},
    // Anchors, tags and aliases in the wrong place or undefined.
    {"anchor_then_tag_unindented", "key: &x\n!!map\n  a: b\n", 2, "key"},
    {"tag_with_braces", "!invalid{}tag scalar\n", 1, ""},
    {"undefined_tag_handle", "workload:\n  kind: !e!sync x\n", 2, "kind"},
    {"tag_handle_of_an_earlier_document", "%TAG !p! tag:example.com,2011:\n--- !p!A\na: b\n--- !p!B\nc: d\n", 4, "a"},
    {"anchor_before_sequence_entry", "&anchor - sequence entry\n", 1, ""},
    {"unknown_alias", "global_settings:\n  out_directory: *nowhere\n", 2, "out_directory"},
    {"alias_inside_its_anchor", "workload:\n  attachments: &a [x, *a]\n", 2, "attachments"},
    // Names the parser would cut short, reading the rest as content (the anchor "an:chor" as "an"
    // on the text ":chor ./run").
    {"anchor_name_with_colon", "workload:\n  kind: sync\n  start_command: &an:chor ./run\n", 3, "start_command"},
    {"anchor_name_with_question_mark", "workload:\n  kind: sync\n  start_command: &a?b ./run\n", 3, "start_command"},
    {"mapping_anchor_name_with_colon", "workload: &w:x\n  kind: sync\n", 1, "workload"},
    {"alias_name_with_colon",
     "global_settings:\n  out_directory: &d /data\nworkload:\n  kind: sync\n  attachments: [*d:x]\n", 5, "attachments"},
    // Quoted scalars: bad escapes, unclosed quotes with every ending, too little indentation.
    {"bad_escape", "workload:\n  start_command: \"quoted \\' scalar\"\n", 2, "start_command"},
    // Block scalars: an empty line before the first non-empty one may not be indented more than
    // it (the parser would end the scalar at the comment and accept the file).
    {"block_scalar_leading_empty_line_deeper",
     "workload:\n  kind: sync\n  start_command: >\n   \n    \n     \n   # comment\n", 5, "start_command"},
    {"unclosed_single_quote_blank", "workload:\n  start_command: 'run.sh \n  kind: bogus ", 2, "start_command"},
    {"unclosed_single_quote_tab", "workload:\n  start_command: 'run.sh\n  kind: bogus\t", 2, "start_command"},
    {"unclosed_single_quote_newline", "workload:\n  start_command: 'run.sh\n  kind: bogus\n", 2, "start_command"},
    {"unclosed_single_quote_none", "workload:\n  start_command: 'run.sh\n  kind: bogus", 2, "start_command"},
    {"unclosed_single_quote_blank_newline", "workload:\n  start_command: 'a\n  kind: bogus \n", 2, "start_command"},
    {"unclosed_double_quote_tab_newline", "workload:\n  kind: sync\n  stop_command: \"x\t\n", 3, "stop_command"},
    {"unclosed_double_quote_blank", "global_settings:\n  out_directory: \"/data ", 2, "out_directory"},
    {"unclosed_double_quote_none", "global_settings:\n  out_directory: \"/data", 2, "out_directory"},
    {"quoted_continuation_unindented", "workload:\n  start_command: \"a\nb\"\n", 3, "start_command"},
    {"single_quoted_continuation_unindented", "quoted: 'a\nb\nc'\n", 2, "quoted"},
    // Flow collections.
    {"flow_continuation_unindented", "workload:\n  attachments: [a,\n  b]\n", 3, "attachments"},
    {"flow_closing_bracket_at_key_column", "attachments: [\n  a\n]\n", 3, "attachments"},
    {"flow_continuation_tab_only", "workload:\n  attachments: [a,\n\tb]\n", 3, "attachments"},
    {"flow_unclosed", "global_settings:\n  out_directory: /tmp\n  web_service_url: [x\nstages: {}\n", 3,
     "web_service_url"},
    {"flow_extra_bracket", "workload:\n  attachments: [a, b] ]\n", 2, "attachments"},
    {"flow_plain_dash", "workload:\n  attachments: [-, x]\n", 2, "attachments"},
    {"flow_plain_dash_blank", "workload:\n  attachments: [a, - b]\n", 2, "attachments"},
    // Comments not set apart by white space.
    {"comment_after_quote", "workload:\n  kind: \"sync\"# comment\n", 2, "kind"},
    {"comment_after_flow_end", "workload:\n  attachments: [a, b]#comment\n", 2, "attachments"},
    {"comment_after_comma", "workload:\n  attachments: [a, b,#comment\n    c]\n", 2, "attachments"},
    {"comment_after_block_indicator", "workload:\n  start_command: >#comment\n    ./run.sh\n", 2, "start_command"},
    // Indentation, tabs, characters.
    {"tab_indentation", "workload:\n\tkind: sync\n", 2, "kind"},
    {"wrong_indentation", "workload:\n    kind: sync\n  start_command: x\n", 3, "start_command"},
    {"mapping_on_document_start_line", "--- key1: value1\n    key2: value2\n", 1, ""},
    {"two_anchors", "workload:\n  kind: &a &b sync\n", 2, "kind"},
    {"control_character", std::string("workload:\n  kind: sy\x01nc\n"), 2, "kind"},
    {"invalid_utf8", "workload:\n  kind: \xff\xfe\n", 2, "kind"},
    // Lines are counted at line feeds, as the key lookup counts them, whatever characters come
    // before (multi-byte characters, and U+0085 and a lone carriage return, which the parser
    // itself takes for line breaks).
    {"lines_after_multibyte_text",
     "global_settings:\n  out_directory: /d\xc3\xa4t\xc3\xa4/\xe2\x82\xac\nworkload:\n  kind: \"sync\"# c\n", 4,
     "kind"},
    {"lines_after_nel_and_cr",
     "global_settings:\n  out_directory: \"a\xc2\x85   b\"\r\n  web_service_url: \"x\r   y\"\nworkload:\n"
     "  start_command: 'x",
     5, "start_command"},
};

TEST(YamlSyntax, InvalidDocumentsAreRefused) {
  TempDir dir;
  for (const auto& c : kInvalid) {
    std::string p = WriteIn(dir, c.name + ".yaml", c.content);
    settings::LoadResult r = settings::Load(p);
    EXPECT_FALSE(r.config) << c.name;
    EXPECT_EQ(r.err.text(), p + " [line " + std::to_string(c.line) + "] workload: " + c.key + ": invalid syntax")
        << c.name;
    // The key check reads the file as a generic tree, and refuses it the same way.
    utils::Error keyCheck = settings::ValidateFile(p);
    EXPECT_EQ(keyCheck.text().rfind("yaml: line " + std::to_string(c.line) + ": ", 0), 0u)
        << c.name << ": " << keyCheck.text();
  }
}

struct Valid {
  std::string name;
  std::string content;
  std::string startCommand;
  std::vector<std::string> attachments;
};

// Each form a settings file may take, with the start command and attachments it gives.
const std::vector<Valid> kValid = {
    {"flow_mappings",
     "workload: {kind: sync, start_command: \"./a\", attachments: [x, 'y z', \"w\"]}\n",
     "./a",
     {"x", "y z", "w"}},
    {"flow_over_lines",
     "workload: {kind: sync,\n start_command: ./a,\n# a comment line anywhere\n attachments: [x,\n  y]\n }\n",
     "./a",
     {"x", "y"}},
    {"flow_sequence_in_block_over_lines",
     "workload:\n  kind: sync\n  start_command: ./a\n  attachments: [\n   x,   # first\n   \"y\"\n   ]\n",
     "./a",
     {"x", "y"}},
    {"block_scalars",
     "workload:\n  kind: sync\n  start_command: |\n    ./run.sh\n    --flag\n  attachments:\n    - >-\n"
     "      folded\n      text\n\n      para\n    - |+\n      keep\n\n    - |2\n        indented\n",
     "./run.sh\n--flag\n",
     {"folded text\npara", "keep\n\n", "  indented\n"}},
    {"block_scalar_with_comments",
     "workload:\n  kind: sync\n  start_command: | # run it\n    a # not a comment\n    b#c\n# after\n",
     "a # not a comment\nb#c\n",
     {}},
    {"anchors_and_aliases",
     "global_settings:\n  out_directory: &dir /data\nworkload:\n  kind: sync\n  start_command: &cmd ./a\n"
     "  attachments: [*dir, *cmd, &x x, *x]\n",
     "./a",
     {"/data", "./a", "x", "x"}},
    {"anchors_and_aliases_before_indicators",
     "workload: {kind: sync, start_command: &c ./a, stop_command: *c ,\n  attachments: [&x x,*x]}\n",
     "./a",
     {"x", "x"}},
    // The comment after an empty block scalar stands at or left of its parent's column.
    {"empty_block_scalars_then_comments",
     "workload:\n  kind: sync\n  start_command: ./a\n  stop_command: >\n\n      \n  # at the key's column\n"
     "other:\n  - key: |\n\n         \n    # at the column of the mapping in the list\n",
     "./a",
     {}},
    {"anchor_redefined",
     "workload:\n  kind: sync\n  stop_command: &a first\n  start_command: &a second\n  attachments: [*a]\n",
     "second",
     {"second"}},
    {"comments",
     "# head\nworkload: # the workload\n  kind: sync   # kind\n    # odd indentation\n  start_command: a#b\n"
     "  attachments:\n  # before the items\n    - \"x # y\" # after\n#end",
     "a#b",
     {"x # y"}},
    {"quoted_keys", "\"workload\":\n  'kind': sync\n  \"start_command\": ./a\n", "./a", {}},
    {"explicit_keys", "workload:\n  ? kind\n  : sync\n  ? start_command\n  : ./a\n", "./a", {}},
    {"multi_line_plain",
     "workload:\n  kind: sync\n  start_command: ./run.sh\n    --flag\n\n    --other\n",
     "./run.sh --flag\n--other",
     {}},
    {"multi_line_quoted",
     "workload:\n  kind: sync\n  start_command: \"a\n   b\n\n   c\\\n   d\"\n  attachments: ['x\n\n    y']\n",
     "a b\ncd",
     {"x\ny"}},
    {"quoted_empty_line_unindented", "workload:\n  kind: sync\n  start_command: \"a\n\n   b\"\n", "a\nb", {}},
    {"escapes",
     "workload:\n  kind: sync\n  start_command: \"t\\tu\\u00fc\\x41\\N\\\"\\\\\"\n",
     "t\tu\xc3\xbc"
     "A\xc2\x85\"\\",
     {}},
    {"no_final_newline", "workload:\n  kind: sync\n  start_command: ./a", "./a", {}},
    {"no_final_newline_quoted", "workload:\n  kind: sync\n  start_command: './a '", "./a ", {}},
    {"no_final_newline_flow", "workload:\n  kind: sync\n  start_command: ./a\n  attachments: [x]", "./a", {"x"}},
    {"trailing_blanks_and_tabs", "workload:  \n  kind: sync\t\n  start_command: ./a \t \n", "./a", {}},
    {"document_markers", "%YAML 1.1\n---\nworkload:\n  kind: sync\n  start_command: ./a\n...\n", "./a", {}},
    {"second_document_ignored",
     "workload:\n  kind: sync\n  start_command: ./a\n---\nworkload:\n  start_command: ./b\n",
     "./a",
     {}},
    {"directive_after_document_end",
     "workload:\n  kind: sync\n  start_command: ./a\n...\n%YAML 1.1\n---\nother: 1\n",
     "./a",
     {}},
    {"tags",
     "workload:\n  kind: !!str sync\n  start_command: !!str 123\n  attachments: !!seq [! 1, !local x]\n",
     "123",
     {"1", "x"}},
    {"sequence_at_key_indentation",
     "workload:\n  kind: sync\n  start_command: ./a\n  attachments:\n  - x\n  - y\n",
     "./a",
     {"x", "y"}},
    {"plain_with_indicators_inside",
     "workload:\n  kind: sync\n  start_command: a:b -c ?d\n  attachments: [a:b, -x, \"-\", a-, http://h:1/p]\n",
     "a:b -c ?d",
     {"a:b", "-x", "-", "a-", "http://h:1/p"}},
    {"unicode", "workload:\n  kind: sync\n  start_command: \xc3\xbc\xe2\x82\xac\n", "\xc3\xbc\xe2\x82\xac", {}},
};

TEST(YamlSyntax, ValidDocumentsLoad) {
  TempDir dir;
  for (const auto& c : kValid) {
    std::string p = WriteIn(dir, c.name + ".yaml", c.content);
    settings::LoadResult r = settings::Load(p);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
    ASSERT_TRUE(r.config && r.config->Workload) << c.name;
    EXPECT_EQ(r.config->Workload->StartCommand, c.startCommand) << c.name;
    EXPECT_EQ(r.config->Workload->Attachments, c.attachments) << c.name;
    EXPECT_FALSE(settings::ValidateFile(p)) << c.name;
  }
}

// Damaged copies of a valid file (bytes changed, removed, duplicated or cut short) never crash
// or hang the reader; a refusal is one line that names the file.
TEST(YamlSyntax, DamagedFilesNeverCrash) {
  TempDir dir;
  const std::string base = ReadFile(std::string(KNARVEL_SOURCE_DIR) + "/tests/fixtures/settings/load/ok_full.yaml");
  const std::string alphabet = " \t\n\r:-?#,[]{}&*!|>'\"%@`\\.~0aZ\xc3\xa4\xc2\x85";
  std::mt19937 rng(20260111);
  for (int round = 0; round < 400; ++round) {
    std::string text = base;
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
      size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        case 2: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 16)); break;
        case 3: text.resize(at); break;
      }
      if (text.empty()) text = "x";
    }
    std::string p = WriteIn(dir, "damaged.yaml", text);
    settings::LoadResult r = settings::Load(p);
    if (r.err) {
      EXPECT_EQ(r.err.text().rfind(p, 0), 0u) << r.err.text();
      EXPECT_FALSE(r.config);
    }
  }
}

}  // namespace
