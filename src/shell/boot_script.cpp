#include "shell/boot_script.h"

#include <optional>
#include <string_view>

#include "core/json.h"

namespace qb::shell {

std::string BootScript(const app::MethodTable& table, size_t* skills) {
  static constexpr std::pair<const char*, const char*> kCalls[] = {
      {"skills", "GetSkills"}, {"tools", "GetKnownTools"}, {"collections", "GetCollections"}, {"settings", "GetSettings"}};
  // The object is written key by key around the first reply's text (the
  // scan, already encoded), which goes in as it stands.
  std::optional<app::Reply> first;
  std::string rest;
  for (const auto& [key, method] : kCalls) {
    auto r = table.CallReply(method, Json::array());
    if (!r) return "window.__quillbayBoot = null;\n";
    if (skills && std::string_view(key) == "skills") *skills = r->ArraySize();
    if (!first) {
      first.emplace(std::move(*r));
      continue;
    }
    rest += ',';
    AppendJson(rest, Json(key));
    rest += ':';
    r->AppendTo(rest);
  }
  rest += "};\n";
  std::string head = "window.__quillbayBoot = {";
  AppendJson(head, Json(kCalls[0].first));
  head += ':';
  return std::move(*first).Wrap(head, rest);
}

}  // namespace qb::shell
