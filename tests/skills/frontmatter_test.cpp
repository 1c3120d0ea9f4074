#include "skills/frontmatter.h"

#include <gtest/gtest.h>

namespace qb::skills {
namespace {

TEST(ParseFrontmatter, NoBlockKeepsTextUntrimmed) {
  auto p = ParseFrontmatter("  hello\n");
  EXPECT_TRUE(p.fields.empty());
  EXPECT_EQ(p.body, "  hello\n");
}

TEST(ParseFrontmatter, UnclosedBlockIsNoBlock) {
  auto p = ParseFrontmatter("---\nname: x\nbody");
  EXPECT_TRUE(p.fields.empty());
  EXPECT_EQ(p.body, "---\nname: x\nbody");
  EXPECT_TRUE(ParseFrontmatter(" ---\nname: x\n---\n").fields.empty());  // must start at byte 0
}

TEST(ParseFrontmatter, ValuesKeysAndBody) {
  auto p = ParseFrontmatter(
      "---\n"
      "name: \"Reviewer\"\n"
      "description: 'Use when: reviewing'\n"
      "url: a:b\n"
      "  nested: deep\n"
      "tags:\n"
      "  - one\n"
      "odd: '\"x\"'''\n"
      "empty:\n"
      ": novalue\n"
      "name: Second\n"
      "----\n\n  Body text  \n");
  EXPECT_EQ(p.fields.at("name"), "Second");  // later line wins
  EXPECT_EQ(p.fields.at("description"), "Use when: reviewing");
  EXPECT_EQ(p.fields.at("url"), "a:b");
  EXPECT_EQ(p.fields.at("nested"), "deep");
  EXPECT_EQ(p.fields.at("tags"), "");
  EXPECT_EQ(p.fields.at("odd"), "x");
  EXPECT_EQ(p.fields.at("empty"), "");
  EXPECT_EQ(p.fields.at(""), "novalue");
  EXPECT_EQ(p.fields.size(), 8u);
  EXPECT_EQ(p.body, "-\n\n  Body text");  // the rest of the closing line belongs to the body
}

TEST(ParseFrontmatter, CrlfValuesLoseCarriageReturns) {
  auto p = ParseFrontmatter("---\r\nname: crlf\r\n---\r\nbody\r\n");
  EXPECT_EQ(p.fields.at("name"), "crlf");
  EXPECT_EQ(p.body, "body");
  EXPECT_EQ(ParseFrontmatterFields("---\r\nname: crlf\r\n---\r\nbody\r\n"), p.fields);
}

TEST(ReplaceFrontmatter, Cases) {
  struct Case {
    const char* name;
    const char* content;
    Frontmatter fields;
    const char* want;
  };
  const Case cases[] = {
      {"empty map leaves text", "---\nname: a\n---\nbody", {}, "---\nname: a\n---\nbody"},
      {"old order then new keys", "---\ndescription: d\nname: n\n---\nbody",
       {{"name", "n2"}, {"description", "d2"}, {"model", "opus"}},
       "---\ndescription: d2\nname: n2\nmodel: opus\n---\nbody"},
      {"quoting", "---\ndescription: 'Use when: reviewing'\n---\n",
       {{"description", "Use when: reviewing"}}, "---\ndescription: \"Use when: reviewing\"\n---\n"},
      {"plain word unquoted", "", {{"name", "code-reviewer"}}, "---\nname: code-reviewer\n---\n"},
      {"no block prepends sorted keys", "# Title\nText",
       {{"b", "2"}, {"a", "1"}, {"Z", "3"}}, "---\nZ: 3\na: 1\nb: 2\n---\n# Title\nText"},
      {"leading quote and inner quotes escaped", "", {{"k", "\"hi\" there"}},
       "---\nk: \"\\\"hi\\\" there\"\n---\n"},
      {"backslash escaped inside quotes", "", {{"k", "a\\b #c"}}, "---\nk: \"a\\\\b #c\"\n---\n"},
      {"backslash bare when unquoted", "", {{"k", "C:\\tmp"}}, "---\nk: \"C:\\\\tmp\"\n---\n"},
      {"newline escaped", "", {{"k", "a\nb"}}, "---\nk: \"a\\nb\"\n---\n"},
      {"empty value", "", {{"k", ""}}, "---\nk: \n---\n"},
      {"dropped keys and comments", "---\n# comment\nold: x\nname: n\n- item\n---\n\nBody",
       {{"name", "n"}}, "---\nname: n\n---\n\nBody"},
      {"duplicate old key written twice", "---\na: 1\na: 2\n---\nB", {{"a", "3"}}, "---\na: 3\na: 3\n---\nB"},
      {"crlf body keeps its CR LF", "---\r\nname: x\r\n---\r\nbody", {{"name", "y"}}, "---\nname: y\n---\n\r\nbody"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceFrontmatter(c.content, c.fields), c.want) << c.name;
}

TEST(ReplaceFrontmatter, RoundTripsThroughParse) {
  std::string text = ReplaceFrontmatter("Body\n", {{"description", "Use when: x"}, {"name", "it's"}});
  auto p = ParseFrontmatter(text);
  EXPECT_EQ(p.fields.at("description"), "Use when: x");
  EXPECT_EQ(p.fields.at("name"), "it's");
  EXPECT_EQ(p.body, "Body");
}

// Every value the page can send reads back as sent, and a second save of the
// same map leaves the text byte for byte (no quote or backslash piles up).
TEST(ReplaceFrontmatter, ValuesRoundTripAndStayStable) {
  const std::string values[] = {
      "plain",
      "say \"hi\"",
      "\"quoted\"",
      "'single'",
      "it's",
      "ends with quote\"",
      "back\\slash",
      "\\\"",
      "trailing backslash\\",
      "C:\\tmp\\new",
      "key: value",
      "a # comment",
      "  leading and trailing  ",
      "\ttab",
      "one\ntwo\r\nthree",
      "\x01\x1f\x7f",
      "\xc2\xa0nbsp\xc2\xa0",
      "unicode \xe2\x9c\x93 \xf0\x9f\x98\x80",
      "\n---\nnot: a key",
      "\"",
      "",
      "\\x41 stays text",
  };
  for (const std::string& v : values) {
    Frontmatter fields{{"description", v}, {"name", "n"}};
    std::string once = ReplaceFrontmatter("Body\n", fields);
    auto parsed = ParseFrontmatter(once);
    EXPECT_EQ(parsed.fields, fields) << "value [" << v << "] written as:\n" << once;
    EXPECT_EQ(parsed.body, "Body");
    EXPECT_EQ(ReplaceFrontmatter(once, parsed.fields), once) << "value [" << v << "]";
  }
}

TEST(ParseFrontmatter, HandWrittenQuotesReadAsBefore) {
  const std::pair<const char*, const char*> cases[] = {
      {"k: \"Reviewer\"", "Reviewer"},
      {"k: 'Use when: x'", "Use when: x"},
      {"k: \"unclosed", "unclosed"},
      {"k: \"a\" and \"b\"", "a\" and \"b"},  // bare inner quote: not ours, old rule
      {"k: \"C:\\path\"", "C:\\path"},         // unknown escape kept
  };
  for (const auto& [line, want] : cases)
    EXPECT_EQ(ParseFrontmatter(std::string("---\n") + line + "\n---\n").fields.at("k"), want) << line;
}

TEST(ValidFrontmatterKey, Cases) {
  EXPECT_TRUE(ValidFrontmatterKey("name"));
  EXPECT_TRUE(ValidFrontmatterKey("allowed-tools"));
  for (const char* bad : {"", "a:b", " name", "name ", "---x", "a\nb"}) EXPECT_FALSE(ValidFrontmatterKey(bad)) << bad;
}

}  // namespace
}  // namespace qb::skills
