// Bound methods of the marketplace and the read-only tool configuration
// views: marketplace sources, browsing, preview, install, MCP servers and
// plugins. None takes the App's lock or emits an event.
#include <string>

#include "app/app.h"
#include "app/method_table.h"
#include "skills/marketplace.h"
#include "skills/mcp.h"
#include "skills/plugins.h"

namespace qb::app {

void BindMarket(App& /*app*/, MethodTable& t) {
  t.Bind("GetMarketplaceSources", [] { return skills::ToJson(skills::MarketplaceSources()); });
  t.Bind("BrowseMarketplace", [](std::string source_id) -> Result<Json> {
    auto r = skills::DefaultMarketplace().Browse(source_id);
    if (!r) return Fail(r.error());
    return skills::ToJson(*r);
  });
  t.Bind("PreviewMarketplaceSkill",
         [](std::string download_url) { return skills::DefaultMarketplace().FetchSkillContent(download_url); });
  t.Bind("InstallMarketplaceSkill", [](std::string download_url, std::string tool, std::string file_name) {
    return skills::DefaultMarketplace().Install(download_url, tool, file_name);
  });
  t.Bind("GetMCPConfigs", [] { return skills::ToJson(skills::LoadAllMCPConfigs()); });
  t.Bind("GetPlugins", [] { return skills::ToJson(skills::LoadAllPlugins()); });
}

}  // namespace qb::app
