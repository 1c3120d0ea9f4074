#include "skills/validation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "skills/frontmatter.h"
#include "skills/registry.h"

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

// The page reads the same table (frontend/tests/safeActions.test.tsx), so the
// command line and the page cannot drift apart on which warnings a file shows.
TEST(Validate, ShownWarningsSharedTable) {
  auto here = std::filesystem::path(__FILE__).parent_path();
  auto text = ReadFile((here / "shown_warnings_cases.json").string());
  ASSERT_TRUE(text.has_value());
  Json table = ParseJson(*text);
  ASSERT_TRUE(table.contains("cases"));
  ASSERT_GE(table["cases"].size(), 10u);
  for (const Json& c : table["cases"]) {
    std::string path = c["path"];
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(Classify(path).category, c["category"].get<std::string>());
    ValidationMap all;
    for (const char* type : {"missing-name", "missing-description", "large-file"})
      all[path].push_back({path, type, type});
    ValidationMap shown = ShownWarnings(all);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[path].size(), c["shown"].get<size_t>());
    EXPECT_EQ(CarriesFrontmatter(path), c["shown"].get<int>() == 3);
    if (c["shown"].get<int>() == 1) {
      EXPECT_EQ(shown[path][0].type, "large-file");
    }
  }
  // A file left with no warnings drops out of the map.
  ValidationMap only_fields{{"/h/.cursor/rules/r.mdc", {{"/h/.cursor/rules/r.mdc", "missing-name", ""}}}};
  EXPECT_TRUE(ShownWarnings(only_fields).empty());
}

}  // namespace
}  // namespace qb::skills
