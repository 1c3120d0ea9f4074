// Compact JSON output against the JSON library's own: the fuzzer's bytes as
// a string value, as an object key and inside an array, and, when they parse,
// the parsed document. Any difference in one byte of output is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"

namespace {

void Same(const qb::Json& v) {
  const std::string lib = v.dump(-1, ' ', false, qb::Json::error_handler_t::replace);
  if (qb::DumpJson(v) != lib) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Same(qb::Json(bytes));
  qb::Json obj = qb::Json::object();
  obj[bytes] = bytes;
  obj["n"] = static_cast<int64_t>(size) - 7;
  Same(obj);
  Same(qb::Json::array({bytes, nullptr, true, 1.5}));
  qb::Json parsed = qb::ParseJson(bytes);
  if (!parsed.is_discarded()) Same(parsed);
  return 0;
}
