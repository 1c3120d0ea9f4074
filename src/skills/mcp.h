// Read-only view of the MCP servers that nine tools declare in their JSON
// configuration files under the home directory. Environment variable values
// never leave this module: each is replaced by a mask, only the names pass.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qb::skills {

inline constexpr const char* kEnvMask = "\u2022\u2022\u2022";

struct MCPToolDef {
  std::string tool;
  std::string label;
  std::string path;  // absolute
  std::string json_key;
};

struct MCPServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> env;  // names -> mask; absent when none
  std::string url;
  std::string tool;
  std::string source;
};

struct MCPToolConfig {
  std::string tool;
  std::string label;
  std::string path;
  bool exists = false;
  std::vector<MCPServer> servers;
  // Why an existing file could not be read as a configuration ("" when it
  // could); sent as "error" only when set, so the page can say so instead
  // of "not configured".
  std::string error;
};

Json ToJson(const MCPServer& s);
Json ToJson(const MCPToolConfig& c);
Json ToJson(const std::vector<MCPToolConfig>& list);

// The nine rows, paths joined to the current home directory.
std::vector<MCPToolDef> MCPToolDefs();

// One entry per row, in row order, read afresh. Never fails.
std::vector<MCPToolConfig> LoadAllMCPConfigs();

// The servers under the top-level `json_key` of one file, sorted by name;
// nullopt when the content is not a JSON object or the key holds no object.
std::optional<std::vector<MCPServer>> ParseMCPServers(std::string_view content, std::string_view json_key,
                                                      const std::string& tool, const std::string& source);

// One server; wrong-typed members are left empty, the rest still read.
MCPServer ParseSingleServer(const Json& value, const std::string& name, const std::string& tool,
                            const std::string& source);

}  // namespace qb::skills
