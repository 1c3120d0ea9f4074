#include "skills/validation.h"

#include <gtest/gtest.h>

#include "skills/frontmatter.h"

namespace qb::skills {
namespace {

Skill Make(std::string content, int64_t size = -1) {
  Skill s;
  s.path = "/h/.claude/agents/a.md";
  s.size = size >= 0 ? size : static_cast<int64_t>(content.size());
  s.frontmatter = ParseFrontmatterFields(content);
  s.content = std::move(content);
  return s;
}

std::vector<std::string> Types(const Skill& s) {
  std::vector<std::string> out;
  for (const auto& w : ValidateSkill(s)) out.push_back(w.type);
  return out;
}

TEST(Validate, Kinds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Types(Make("")), V{"empty-file"});
  EXPECT_EQ(Types(Make(" \n\t\r\n")), V{"empty-file"});
  EXPECT_EQ(Types(Make("x", 0)), V{"empty-file"});
  EXPECT_EQ(Types(Make("---\nname: n\ndescription: d\n---\nbody")), V{});
  EXPECT_EQ(Types(Make("---\nname: n\n---\n")), V{"missing-description"});
  EXPECT_EQ(Types(Make("---\nname: \ndescription: d\n---\n")), V{"missing-name"});
  EXPECT_EQ(Types(Make("{\"json\": true}")), (V{"missing-name", "missing-description"}));
  EXPECT_EQ(Types(Make("---\nname: n\ndescription: d\nno close")),
            (V{"malformed-frontmatter", "missing-name", "missing-description"}));
  EXPECT_EQ(Types(Make("---")), (V{"malformed-frontmatter", "missing-name", "missing-description"}));
}

TEST(Validate, LargeFileBoundary) {
  std::string ok = "---\nname: n\ndescription: d\n---\n";
  std::string at = ok + std::string(102400 - ok.size(), 'x');
  ASSERT_EQ(at.size(), 102400u);
  EXPECT_TRUE(ValidateSkill(Make(at)).empty());
  auto w = ValidateSkill(Make(at + "x"));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].type, "large-file");
  EXPECT_EQ(w[0].message, "File exceeds 100KB \u2014 may be slow to sync or edit");
  EXPECT_EQ(w[0].path, "/h/.claude/agents/a.md");
  EXPECT_EQ(DumpJson(ToJson(w[0])),
            "{\"path\":\"/h/.claude/agents/a.md\",\"type\":\"large-file\",\"message\":\"File exceeds 100KB \u2014 "
            "may be slow to sync or edit\"}");
}

TEST(Validate, MessagesAndAllMap) {
  Skill empty = Make("");
  empty.path = "/a";
  Skill fine = Make("---\nname: n\ndescription: d\n---\n");
  fine.path = "/b";
  Skill bad = Make("---\nunclosed");
  bad.path = "/c";
  auto m = ValidateAll({empty, fine, bad});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["/a"][0].message, "File is empty");
  ASSERT_EQ(m["/c"].size(), 3u);
  EXPECT_EQ(m["/c"][0].message, "Frontmatter block is not closed (missing closing ---)");
  EXPECT_EQ(m["/c"][1].message, "No 'name' field in frontmatter");
  EXPECT_EQ(m["/c"][2].message, "No 'description' field in frontmatter");
  Json j = ToJson(m);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["/a"][0]["type"], "empty-file");

  EXPECT_EQ(DumpJson(ToJson(ValidateAll({fine}))), "{}");
  EXPECT_EQ(DumpJson(ToJson(ValidateAll({}))), "{}");
}

}  // namespace
}  // namespace qb::skills
