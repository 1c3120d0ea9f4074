/*
 * Reads the JSON configuration of each known tool, extracts the servers it declares and renders
 * the result as JSON. LoadAllMCPConfigs walks the rows of MCPToolDefs and hands each file's text
 * to ParseMCPServers, which calls ParseSingleServer for each member; the ToJson overloads nest the
 * same way, from list to tool to server. Environment values are replaced during parsing, so no
 * MCPServer built here holds one. Nothing is cached between calls.
 */
#include "skills/mcp.h"

#include <algorithm>

#include "core/fs.h"
#include "core/paths.h"

namespace qb::skills {

Json ToJson(const MCPServer& s) {
  Json j = Json::object();
  j["name"] = s.name;
  j["command"] = s.command;
  // Set even without arguments, so the reader gets [] here, while an empty env or url is left out
  // altogether.
  j["args"] = Json::array();
  for (const auto& a : s.args) j["args"].push_back(a);
  if (s.env && !s.env->empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : *s.env) env[k] = v;
    j["env"] = std::move(env);
  }
  if (!s.url.empty()) j["url"] = s.url;
  j["tool"] = s.tool;
  j["source"] = s.source;
  return j;
}

Json ToJson(const MCPToolConfig& c) {
  Json j = Json::object();
  j["tool"] = c.tool;
  j["label"] = c.label;
  j["path"] = c.path;
  j["exists"] = c.exists;
  j["servers"] = Json::array();
  for (const auto& s : c.servers) j["servers"].push_back(ToJson(s));
  if (!c.error.empty()) j["error"] = c.error;
  return j;
}

Json ToJson(const std::vector<MCPToolConfig>& list) {
  Json a = Json::array();
  for (const auto& c : list) a.push_back(ToJson(c));
  return a;
}

std::vector<MCPToolDef> MCPToolDefs() {
  struct Row {
    const char* tool;
    const char* label;
    const char* rel;
    const char* key;
  };
  // The key varies by row: the two Copilot files use "servers", the others "mcpServers". A row
  // with the wrong key would load as not configured, with no error to point at it.
  static constexpr Row kRows[] = {
      {"claude-desktop", "Claude Desktop", ".config/Claude/claude_desktop_config.json", "mcpServers"},
      {"claude-code", "Claude Code", ".claude.json", "mcpServers"},
      {"cursor", "Cursor", ".cursor/mcp.json", "mcpServers"},
      {"windsurf", "Windsurf", ".codeium/windsurf/mcp_config.json", "mcpServers"},
      {"copilot", "VS Code / Copilot", ".config/github-copilot/xcode/mcp.json", "servers"},
      {"copilot-intellij", "IntelliJ / Copilot", ".config/github-copilot/intellij/mcp.json", "servers"},
      {"kiro", "Kiro", ".kiro/settings/mcp.json", "mcpServers"},
      {"gemini-cli", "Gemini CLI", ".gemini/settings.json", "mcpServers"},
      {"amp", "Amp", ".config/amp/settings.json", "mcpServers"},
  };
  std::string home = HomeDir();
  std::vector<MCPToolDef> out;
  for (const Row& r : kRows) out.push_back({r.tool, r.label, Join(home, r.rel), r.key});
  return out;
}

std::vector<MCPToolConfig> LoadAllMCPConfigs() {
  std::vector<MCPToolConfig> out;
  for (const MCPToolDef& def : MCPToolDefs()) {
    MCPToolConfig c{def.tool, def.label, def.path, false, {}, ""};
    if (auto content = ReadFile(def.path)) {
      c.exists = true;
      if (auto servers = ParseMCPServers(*content, def.json_key, def.tool, def.path)) {
        c.servers = std::move(*servers);
      } else {
        // ParseMCPServers returns the same nullopt for broken JSON, a non-object and a missing
        // key, so the text is parsed again with the throwing parser to tell them apart: "[]" gives
        // "not a JSON object", "{" gives the parser's message, and {"a":1} leaves the error empty.
        try {
          // Valid JSON without the servers key is simply not configured.
          if (!Json::parse(*content).is_object()) c.error = "not a JSON object";
        } catch (const Json::parse_error& e) {
          c.error = std::string("invalid JSON: ") + e.what();
        }
      }
    } else if (Exists(def.path)) {
      // The file is there but could not be read: exists stays false and error carries the reason.
      // A missing file sets neither.
      c.error = content.error();
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::vector<MCPServer>> ParseMCPServers(std::string_view content, std::string_view json_key,
                                                      const std::string& tool, const std::string& source) {
  Json doc = ParseJson(content);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find(std::string(json_key));
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  std::vector<MCPServer> servers;
  for (auto m = it->begin(); m != it->end(); ++m) servers.push_back(ParseSingleServer(m.value(), m.key(), tool, source));
  // Byte order, so "Zed" comes before "alpha".
  std::sort(servers.begin(), servers.end(), [](const MCPServer& a, const MCPServer& b) { return a.name < b.name; });
  return servers;
}

MCPServer ParseSingleServer(const Json& value, const std::string& name, const std::string& tool,
                            const std::string& source) {
  MCPServer s;
  s.name = name;
  s.tool = tool;
  s.source = source;
  // A member such as "x": 5 still yields an entry with its name, so it shows up in the list.
  if (!value.is_object()) return s;
  s.command = JsonString(value, "command");
  s.url = JsonString(value, "url");
  // The list keeps its length: ["-y", 3, "pkg"] becomes ["-y", "", "pkg"], so later arguments hold
  // their positions.
  if (auto a = value.find("args"); a != value.end() && a->is_array()) {
    // An element of the wrong type reads as "", as a typed decoder leaves it.
    for (const Json& e : *a) s.args.push_back(e.is_string() ? e.get<std::string>() : std::string());
  }
  if (auto e = value.find("env"); e != value.end() && e->is_object() && !e->empty()) {
    std::map<std::string, std::string> masked;
    // Copies the key alone. This loop is where the values are dropped, so m.value() must stay out
    // of the result.
    for (auto m = e->begin(); m != e->end(); ++m) masked[m.key()] = kEnvMask;
    s.env = std::move(masked);
  }
  return s;
}

}  // namespace qb::skills
