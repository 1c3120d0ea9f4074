// Typed member reads of a record we decode (a state file, a server's
// reply): an absent or null member leaves the field as it is; a member of
// another type is an error, the first of which is kept, in the form
// `json: cannot unmarshal into field "x" of type string`. Reads of a page's
// arguments, where a wrong type reads as absent, are JsonString and its
// siblings in json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace qb {

class JsonReader {
 public:
  explicit JsonReader(const Json& obj) : obj_(obj) {}

  void Str(const char* key, std::string& out);
  void OptStr(const char* key, std::optional<std::string>& out);
  void Int(const char* key, int64_t& out);
  void Bool(const char* key, bool& out);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json* Find(const char* key) const;
  void Mismatch(const char* key, const char* type);
  const Json& obj_;
  std::string error_;
};

}  // namespace qb
