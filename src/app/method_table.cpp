#include "app/method_table.h"

namespace qb::app {

Result<Json> MethodTable::Call(const std::string& name, Json args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return Fail("unknown method: " + name);
  return it->second(std::move(args));
}

std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : handlers_) out.push_back(k);
  return out;
}

}  // namespace qb::app
