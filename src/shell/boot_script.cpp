#include "shell/boot_script.h"

#include "core/json.h"

namespace qb::shell {

std::string BootScript(const app::MethodTable& table, size_t* skills) {
  static constexpr std::pair<const char*, const char*> kCalls[] = {
      {"skills", "GetSkills"}, {"tools", "GetKnownTools"}, {"collections", "GetCollections"}, {"settings", "GetSettings"}};
  Json boot = Json::object();
  for (const auto& [key, method] : kCalls) {
    auto r = table.Call(method, Json::array());
    if (!r) return "window.__quillbayBoot = null;\n";
    boot[key] = std::move(*r);
  }
  if (skills) *skills = boot["skills"].is_array() ? boot["skills"].size() : 0;
  std::string js = "window.__quillbayBoot = ";
  AppendJson(js, boot, 2);
  js += ";\n";
  return js;
}

}  // namespace qb::shell
