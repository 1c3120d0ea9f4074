#include "shell/boot_script.h"

#include <string_view>

#include "core/json.h"

namespace qb::shell {

std::string BootScript(const app::MethodTable& table, size_t* skills) {
  static constexpr std::pair<const char*, const char*> kCalls[] = {
      {"skills", "GetSkills"}, {"tools", "GetKnownTools"}, {"collections", "GetCollections"}, {"settings", "GetSettings"}};
  // The object is written key by key around each reply's text, so a scan
  // already encoded goes in as it stands.
  std::string js = "window.__quillbayBoot = {";
  bool first = true;
  for (const auto& [key, method] : kCalls) {
    auto r = table.CallReply(method, Json::array());
    if (!r) return "window.__quillbayBoot = null;\n";
    if (skills && std::string_view(key) == "skills") *skills = r->ArraySize();
    if (!first) js += ',';
    first = false;
    AppendJson(js, Json(key));
    js += ':';
    r->AppendTo(js, 3);
  }
  js += "};\n";
  return js;
}

}  // namespace qb::shell
