/*
 * Checks how MCP server settings are read from the config files of nine tools and turned into
 * JSON. A test first builds a TempHome and writes config files below it, then calls
 * LoadAllMCPConfigs, which gives one row per tool whether or not its file exists. Two lower-level
 * parsers are also called directly with small JSON texts, to pin down how wrongly typed members
 * are read. Environment values must be masked before they reach a row, so the tests look at both
 * the structs and the dumped JSON.
 */
#include "skills/mcp.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

// Returns a reference into `all`, so the vector must outlive the result; callers keep it in a
// local. A missing tool marks the test as failed but does not stop it, and the static empty row
// keeps the returned reference valid.
const MCPToolConfig& Row(const std::vector<MCPToolConfig>& all, const std::string& tool) {
  for (const auto& c : all) {
    if (c.tool == tool) return c;
  }
  static MCPToolConfig none;
  ADD_FAILURE() << "no row " << tool;
  return none;
}

TEST(MCPConfigs, NoFilesGiveNineEmptyRows) {
  TempHome home;
  auto all = LoadAllMCPConfigs();
  ASSERT_EQ(all.size(), 9u);
  const char* tools[] = {"claude-desktop", "claude-code", "cursor",     "windsurf", "copilot",
                         "copilot-intellij", "kiro",      "gemini-cli", "amp"};
  // Row order is part of the contract: other tests and the checks below index rows by position,
  // such as all[2] for cursor.
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(all[i].tool, tools[i]);
    EXPECT_FALSE(all[i].exists);
    EXPECT_TRUE(all[i].servers.empty());
  }
  EXPECT_EQ(all[0].path, home / ".config/Claude/claude_desktop_config.json");
  EXPECT_EQ(DumpJson(ToJson(all[2])),
            R"({"tool":"cursor","label":"Cursor","path":")" + (home / ".cursor/mcp.json") +
                R"(","exists":false,"servers":[]})");
}

TEST(MCPConfigs, ServersSortedMaskedAndShaped) {
  TempHome home;
  // "zeta" comes first in the file but must come second in the row, and its "type" and "extra"
  // members must not reach the output.
  home.Write(".cursor/mcp.json", R"({"mcpServers":{
    "zeta":{"command":"npx","args":["-y","z"],"env":{"API_KEY":"secret-value","B":"2"},"type":"stdio","extra":1},
    "alpha":{"url":"http://127.0.0.1:1/sse"}}})");
  auto all = LoadAllMCPConfigs();
  const auto& c = Row(all, "cursor");
  EXPECT_TRUE(c.exists);
  ASSERT_EQ(c.servers.size(), 2u);
  EXPECT_EQ(c.servers[0].name, "alpha");
  EXPECT_EQ(c.servers[1].name, "zeta");
  std::string src = home / ".cursor/mcp.json";
  EXPECT_EQ(DumpJson(ToJson(c.servers[0])),
            R"({"name":"alpha","command":"","args":[],"url":"http://127.0.0.1:1/sse","tool":"cursor","source":")" +
                src + R"("})");
  // Keys of env stay readable while both values become the mask. "url" is left out when empty,
  // whereas "command" and "args" are written even when empty, as alpha shows.
  std::string zeta = DumpJson(ToJson(c.servers[1]));
  EXPECT_EQ(zeta, R"({"name":"zeta","command":"npx","args":["-y","z"],"env":{"API_KEY":"•••","B":"•••"},)"
                  R"("tool":"cursor","source":")" + src + R"("})");
  // Searches the dump of the whole list, so the value cannot slip out through another field or
  // another tool's row.
  EXPECT_EQ(DumpJson(ToJson(all)).find("secret-value"), std::string::npos);
}

TEST(MCPConfigs, FileProblemsAndKeyRules) {
  TempHome home;
  // Servers nested under a project do not count; the top-level "mcpServers" is empty, so
  // claude-code ends with 0.
  home.Write(".claude.json", R"({"projects":{"/p":{"mcpServers":{"nested":{"command":"x"}}}},"mcpServers":{}})");
  home.Write(".gemini/settings.json", "{not json");
  // The two copilot files hold the same server under different keys. "mcpServers" yields 0 servers
  // for copilot, while "servers" yields 1 for copilot-intellij, so the accepted key depends on the
  // tool.
  home.Write(".config/github-copilot/xcode/mcp.json", R"({"mcpServers":{"s":{"command":"c"}}})");
  home.Write(".config/github-copilot/intellij/mcp.json", R"({"servers":{"s":{"command":"c"}}})");
  home.Write(".kiro/settings/mcp.json", R"({"mcpServers":["not","object"]})");
  home.Write(".config/amp/settings.json", R"([1,2])");
  auto all = LoadAllMCPConfigs();
  struct Case {
    const char* tool;
    bool exists;
    size_t servers;
  } cases[] = {{"claude-code", true, 0}, {"gemini-cli", true, 0}, {"copilot", true, 0},
               {"copilot-intellij", true, 1}, {"kiro", true, 0}, {"amp", true, 0}, {"windsurf", false, 0}};
  for (const auto& k : cases) {
    const auto& c = Row(all, k.tool);
    EXPECT_EQ(c.exists, k.exists) << k.tool;
    EXPECT_EQ(c.servers.size(), k.servers) << k.tool;
  }
}

TEST(MCPConfigs, WrongTypedMembersLeftEmpty) {
  // A member of the wrong type is treated as absent rather than failing the server. The number in
  // env still gives an entry, since its value is masked anyway.
  Json v = ParseJson(R"({"command":5,"args":"x","env":{"A":1},"url":["u"]})");
  MCPServer s = ParseSingleServer(v, "n", "amp", "/src");
  EXPECT_EQ(s.command, "");
  EXPECT_TRUE(s.args.empty());
  ASSERT_TRUE(s.env);
  EXPECT_EQ(s.env->at("A"), kEnvMask);
  EXPECT_EQ(s.url, "");

  // A non-string argument becomes "" instead of being dropped, so later arguments keep their
  // positions: ["a",2] gives {"a",""}. An env that is not an object leaves the optional unset.
  v = ParseJson(R"({"command":"c","args":["a",2],"env":"bad"})");
  s = ParseSingleServer(v, "n", "amp", "/src");
  EXPECT_EQ(s.command, "c");
  EXPECT_EQ(s.args, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(s.env);

  s = ParseSingleServer(ParseJson(R"("just text")"), "n", "amp", "/src");
  EXPECT_EQ(DumpJson(ToJson(s)), R"({"name":"n","command":"","args":[],"tool":"amp","source":"/src"})");

  auto none = ParseMCPServers("null", "mcpServers", "amp", "/src");
  EXPECT_FALSE(none);
  // An empty env object must not show up in the JSON, just like an env that was never given.
  auto empty = ParseMCPServers(R"({"mcpServers":{"e":{"env":{}}}})", "mcpServers", "amp", "/src");
  ASSERT_TRUE(empty);
  EXPECT_EQ(DumpJson(ToJson(empty->at(0))).find("env"), std::string::npos);
}

}  // namespace
}  // namespace qb::skills

namespace qb::skills {
namespace {

TEST(MCPConfigs, AFileThatCannotBeReadSaysWhy) {
  qb::testing::TempHome home;
  // A file with valid JSON but no server key is no error; only a syntax error or a top level that
  // is not an object is.
  struct Case {
    std::string content;
    std::string error_prefix;  // "" for no error
  } cases[] = {
      {"{\"mcpServers\": {", "invalid JSON: "},
      {"[1, 2]", "not a JSON object"},
      {"{\"other\": 1}", ""},
      {"{\"mcpServers\": {\"a\": {\"command\": \"x\"}}}", ""},
  };
  for (const Case& c : cases) {
    home.Write(".cursor/mcp.json", c.content);
    for (const MCPToolConfig& cfg : LoadAllMCPConfigs()) {
      if (cfg.tool != "cursor") continue;
      EXPECT_TRUE(cfg.exists);
      // Only the start is compared because details may follow it. With an empty prefix this check
      // passes for any error text, so the next one is what proves that no error was set.
      EXPECT_EQ(cfg.error.substr(0, c.error_prefix.size()), c.error_prefix) << c.content;
      EXPECT_EQ(cfg.error.empty(), c.error_prefix.empty()) << c.content;
      EXPECT_EQ(ToJson(cfg).contains("error"), !c.error_prefix.empty()) << c.content;
    }
  }
}

}  // namespace
}  // namespace qb::skills
