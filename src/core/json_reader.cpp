/*
 * Each typed read goes through one lookup and writes its output only on a type match, so a caller
 * can preset defaults, do all its reads in a row and test ok() once at the end.
 */
#include "core/json_reader.h"

namespace qb {

const Json* JsonReader::Find(const char* key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonReader::Mismatch(const char* key, const char* type) {
  if (error_.empty()) error_ = std::string("json: cannot unmarshal into field \"") + key + "\" of type " + type;
}

void JsonReader::Str(const char* key, std::string& out) {
  if (const Json* v = Find(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else Mismatch(key, "string");
  }
}

void JsonReader::OptStr(const char* key, std::optional<std::string>& out) {
  if (const Json* v = Find(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else Mismatch(key, "string");
  }
}

void JsonReader::Int(const char* key, int64_t& out) {
  if (const Json* v = Find(key)) {
    // The library stores a parsed non-negative integer as unsigned, so 9223372036854775808 would
    // turn negative in an int64_t and is a mismatch instead; 1.0 is stored as a float and is one
    // too.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      out = v->get<int64_t>();
    } else {
      Mismatch(key, "int64");
    }
  }
}

void JsonReader::Bool(const char* key, bool& out) {
  if (const Json* v = Find(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else Mismatch(key, "bool");
  }
}

}  // namespace qb
