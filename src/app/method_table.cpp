#include "app/method_table.h"

namespace qb::app {

void Reply::AppendTo(std::string& out, size_t room_after) const {
  if (!is_raw_) return AppendJson(out, value_, room_after);
  out.reserve(out.size() + raw_.size() + room_after);
  out += raw_;
}

Json Reply::TakeJson() && {
  if (!is_raw_) return std::move(value_);
  return ParseJson(raw_);
}

Result<Reply> MethodTable::CallReply(const std::string& name, Json args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return Fail("unknown method: " + name);
  return it->second(std::move(args));
}

Result<Json> MethodTable::Call(const std::string& name, Json args) const {
  auto r = CallReply(name, std::move(args));
  if (!r) return Fail(r.error());
  return std::move(*r).TakeJson();
}

std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : handlers_) out.push_back(k);
  return out;
}

}  // namespace qb::app
