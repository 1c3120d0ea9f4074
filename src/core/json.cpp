#include "core/json.h"

namespace qb {

Json ParseJson(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

Json ParseRequestJson(std::string_view text, bool& too_deep, int max_depth) {
  too_deep = false;
  // The library parses without recursion; declining a container here keeps
  // it from being built at all, so nothing deep is ever copied or destroyed.
  Json::parser_callback_t cb = [&too_deep, max_depth](int depth, Json::parse_event_t ev, Json&) {
    if ((ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start) && depth >= max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
}

std::string JsonString(const Json& obj, const char* key, std::string def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

int64_t JsonInt(const Json& obj, const char* key, int64_t def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return def;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

bool JsonBool(const Json& obj, const char* key, bool def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

}  // namespace qb
