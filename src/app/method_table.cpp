/*
 * Finds bound methods by name and turns their replies into text or values. CallReply passes on a
 * handler's reply as it is, and Call builds on it but parses raw text back, so callers that just
 * forward text save work with CallReply.
 */
#include "app/method_table.h"

namespace qb::app {

void Reply::AppendTo(std::string& out, size_t room_after) const {
  if (!is_raw_) return AppendJson(out, value_, room_after);
  const std::string_view text = RawText();
  out.reserve(out.size() + text.size() + room_after);
  out += text;
}

std::string Reply::Wrap(std::string_view prefix, std::string_view suffix) && {
  if (is_raw_ && prefix.size() <= room_) {
    std::string out = std::move(raw_);
    // With room_ at 128, a 10-byte prefix overwrites the first 10 spaces and leaves 118; both
    // ranges have equal length, so the JSON does not shift.
    out.replace(0, prefix.size(), prefix);
    out += suffix;
    return out;
  }
  std::string out(prefix);
  AppendTo(out, suffix.size());
  out += suffix;
  return out;
}

Json Reply::TakeJson() && {
  if (!is_raw_) return std::move(value_);
  return ParseJson(RawText());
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
