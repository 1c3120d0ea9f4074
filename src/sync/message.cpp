#include "sync/message.h"

#include <fmt/format.h>

namespace qb::sync {

Json ToJson(const FileAnnouncePayload& p) {
  Json j = Json::object();
  j["path"] = p.path;
  j["hash"] = p.hash;
  j["versions"] = ToJson(p.versions);
  j["modified"] = p.modified;
  j["size"] = p.size;
  return j;
}

Json ToJson(const FileRequestPayload& p) {
  Json j = Json::object();
  j["path"] = p.path;
  return j;
}

Json ToJson(const FileDataPayload& p) {
  Json j = Json::object();
  j["path"] = p.path;
  j["content"] = p.content;
  j["hash"] = p.hash;
  j["versions"] = ToJson(p.versions);
  j["modified"] = p.modified;
  j["size"] = p.size;
  return j;
}

Json ToJson(const FileDeletePayload& p) {
  Json j = Json::object();
  j["path"] = p.path;
  j["versions"] = ToJson(p.versions);
  j["deletedAt"] = p.deleted_at;
  return j;
}

Json ToJson(const SyncRequestPayload&) { return Json::object(); }

Json ToJson(const SyncStatePayload& p) {
  Json files = Json::object();
  // The keys come sorted and unique: appended without the object's
  // lookup, which scans every key (thousands of entries made it quadratic).
  auto& members = files.get_ref<Json::object_t&>();
  members.reserve(p.files.size());
  for (const auto& [path, f] : p.files) members.emplace_back(path, ToJson(f));
  Json j = Json::object();
  j["files"] = std::move(files);
  return j;
}

std::string EncodeMessage(std::string_view type, const Json& payload) {
  Json env = Json::object();
  env["type"] = std::string(type);
  env["payload"] = payload;
  return DumpJson(env);
}

Result<SyncMessage> DecodeMessage(std::string_view bytes) {
  if (bytes.size() > kMaxMessageSize)
    return Fail(fmt::format("message too large: {} bytes (limit {})", bytes.size(), kMaxMessageSize));
  Json j = ParseJson(bytes);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("message is not a JSON object");
  SyncMessage m;
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("message type is not a string");
    m.type = it->get<std::string>();
  }
  if (auto it = j.find("payload"); it != j.end()) m.payload = std::move(*it);
  return m;
}

namespace {

// The payload object, or an error; null reads as an empty object.
Result<const Json*> PayloadObject(const SyncMessage& m) {
  static const Json kEmpty = Json::object();
  if (!m.payload) return Fail("missing payload");
  if (m.payload->is_null()) return &kEmpty;
  if (!m.payload->is_object()) return Fail("payload is not an object");
  return &*m.payload;
}

template <class T>
Status Take(Result<T> r, T* out) {
  if (!r) return std::unexpected(r.error());
  *out = std::move(*r);
  return {};
}

Status TakeVersions(const Json& obj, VersionVector* out) {
  auto it = obj.find("versions");
  if (it == obj.end()) return {};
  return Take(VersionVectorFromJson(*it), out);
}

}  // namespace

Status UnmarshalPayload(const SyncMessage& m, FileAnnouncePayload* out) {
  auto obj = PayloadObject(m);
  if (!obj) return std::unexpected(obj.error());
  const Json& j = **obj;
  FileAnnouncePayload p;
  if (auto s = Take(ReadStringField(j, "path"), &p.path); !s) return s;
  if (auto s = Take(ReadStringField(j, "hash"), &p.hash); !s) return s;
  if (auto s = TakeVersions(j, &p.versions); !s) return s;
  if (auto s = Take(ReadInt64Field(j, "modified"), &p.modified); !s) return s;
  if (auto s = Take(ReadInt64Field(j, "size"), &p.size); !s) return s;
  *out = std::move(p);
  return {};
}

Status UnmarshalPayload(const SyncMessage& m, FileRequestPayload* out) {
  auto obj = PayloadObject(m);
  if (!obj) return std::unexpected(obj.error());
  FileRequestPayload p;
  if (auto s = Take(ReadStringField(**obj, "path"), &p.path); !s) return s;
  *out = std::move(p);
  return {};
}

Status UnmarshalPayload(const SyncMessage& m, FileDataPayload* out) {
  auto obj = PayloadObject(m);
  if (!obj) return std::unexpected(obj.error());
  const Json& j = **obj;
  FileDataPayload p;
  if (auto s = Take(ReadStringField(j, "path"), &p.path); !s) return s;
  if (auto s = Take(ReadStringField(j, "content"), &p.content); !s) return s;
  if (auto s = Take(ReadStringField(j, "hash"), &p.hash); !s) return s;
  if (auto s = TakeVersions(j, &p.versions); !s) return s;
  if (auto s = Take(ReadInt64Field(j, "modified"), &p.modified); !s) return s;
  if (auto s = Take(ReadInt64Field(j, "size"), &p.size); !s) return s;
  *out = std::move(p);
  return {};
}

Status UnmarshalPayload(const SyncMessage& m, FileDeletePayload* out) {
  auto obj = PayloadObject(m);
  if (!obj) return std::unexpected(obj.error());
  const Json& j = **obj;
  FileDeletePayload p;
  if (auto s = Take(ReadStringField(j, "path"), &p.path); !s) return s;
  if (auto s = TakeVersions(j, &p.versions); !s) return s;
  if (auto s = Take(ReadInt64Field(j, "deletedAt"), &p.deleted_at); !s) return s;
  *out = std::move(p);
  return {};
}

Status UnmarshalPayload(const SyncMessage& m, SyncStatePayload* out) {
  auto obj = PayloadObject(m);
  if (!obj) return std::unexpected(obj.error());
  SyncStatePayload p;
  if (auto it = (*obj)->find("files"); it != (*obj)->end()) {
    if (auto s = Take(FileMapFromJson(*it), &p.files); !s) return s;
  }
  *out = std::move(p);
  return {};
}

}  // namespace qb::sync
