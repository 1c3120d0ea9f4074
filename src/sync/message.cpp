#include "sync/message.h"

#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json_string.h"
#include "sync/base64.h"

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

namespace {

// The text EncodeMessage makes of a "file-data" payload, built in order:
// the envelope's head, the path, the content (`content_size` characters that
// `write` appends, base64 only, so nothing to escape) and the other fields
// as ToJson puts them.
template <class WriteContent>
std::string SpliceFileData(std::string_view type, const FileDataPayload& p, size_t content_size,
                           WriteContent&& write) {
  Json rest = Json::object();
  rest["hash"] = p.hash;
  rest["versions"] = ToJson(p.versions);
  rest["modified"] = p.modified;
  rest["size"] = p.size;
  const std::string tail = DumpJson(rest);  // {"hash":...}
  std::string out;
  out.reserve(64 + type.size() + p.path.size() * 2 + content_size + tail.size());
  out += R"({"type":)";
  AppendJsonString(out, type);
  out += R"(,"payload":{"path":)";
  AppendJsonString(out, p.path);
  out += R"(,"content":")";
  write(out);
  out += "\",";
  out.append(tail, 1);  // its fields, with its closing brace for the payload
  out += '}';
  return out;
}

}  // namespace

std::string EncodeMessage(std::string_view type, const FileDataPayload& p) {
  if (!IsBase64Text(p.content)) return EncodeMessage(type, ToJson(p));
  return SpliceFileData(type, p, p.content.size(), [&](std::string& out) { out += p.content; });
}

std::string EncodeFileData(const FileDataPayload& p, std::string_view raw) {
  return SpliceFileData(kFileData, p, (raw.size() + 2) / 3 * 4,
                        [&](std::string& out) { Base64EncodeTo(out, raw); });
}

namespace {

// Messages from this size on have their content taken out before the JSON
// parse: the library parses a long string a byte at a time, and a first
// sync brings thousands of files of a few KB.
constexpr size_t kSpliceFrom = 4 * 1024;

// The end of the string whose characters start at `from` (the index of its
// closing quote), or npos; `escaped` tells whether it holds a backslash.
size_t StringEnd(std::string_view t, size_t from, bool& escaped) {
  escaped = false;
  for (size_t i = from; i < t.size();) {
    const char* q = static_cast<const char*>(std::memchr(t.data() + i, '"', t.size() - i));
    if (!q) return std::string_view::npos;
    const size_t end = static_cast<size_t>(q - t.data());
    const char* b = static_cast<const char*>(std::memchr(t.data() + i, '\\', end - i));
    if (!b) return end;
    escaped = true;
    i = static_cast<size_t>(b - t.data()) + 2;  // past the escaped character
  }
  return std::string_view::npos;
}

// Where the characters of payload.content lie in the text of an envelope,
// when it is a string with nothing escaped and made of base64 characters
// only (then an empty string in its place parses to the same value
// otherwise). Nothing when that does not hold or the key appears twice, and
// whatever the text's validity: the parse of the rest decides that.
std::optional<std::pair<size_t, size_t>> FindContent(std::string_view t) {
  struct Level {
    bool object = false;
    bool expect_key = false;
  };
  Level levels[2];  // depth 1 (the envelope) and 2 (the payload); deeper is only counted
  size_t depth = 0;
  int payloads = 0;
  bool last_key_payload = false;  // at depth 1
  bool in_payload = false;        // depth 2 is the payload object
  bool content_next = false;      // the next value at depth 2 is payload.content
  std::optional<std::pair<size_t, size_t>> found;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      bool escaped = false;
      const size_t end = StringEnd(t, i + 1, escaped);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view raw = t.substr(i + 1, end - i - 1);
      Level* l = depth >= 1 && depth <= 2 ? &levels[depth - 1] : nullptr;
      if (l && l->object && l->expect_key) {
        l->expect_key = false;
        // A key spelt with escapes may still name one of these: never spliced.
        if (depth == 1) {
          if (escaped) return std::nullopt;
          last_key_payload = raw == "payload";
          if (last_key_payload && ++payloads > 1) return std::nullopt;
        } else if (in_payload && (escaped || raw == "content")) {
          if (escaped || found) return std::nullopt;
          content_next = true;
        }
      } else if (depth == 2 && content_next) {
        if (escaped || !IsBase64Text(raw)) return std::nullopt;
        found = std::pair{i + 1, end};
        content_next = false;
      }
      i = end + 1;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        ++depth;
        if (depth <= 2) levels[depth - 1] = Level{c == '{', c == '{'};
        if (depth == 2) in_payload = c == '{' && last_key_payload;
        if (depth == 3 && content_next) return std::nullopt;  // content is no string
        if (depth <= 2) content_next = false;
        break;
      case '}':
      case ']':
        if (depth == 0) return std::nullopt;
        --depth;
        content_next = false;
        break;
      case ',':
        if (depth >= 1 && depth <= 2 && levels[depth - 1].object) levels[depth - 1].expect_key = true;
        if (depth == 2) content_next = false;
        break;
      default:
        break;
    }
    ++i;
  }
  return found;
}

Result<SyncMessage> ParseMessage(std::string_view bytes) {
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

}  // namespace

Result<SyncMessage> DecodeMessage(std::string_view bytes) { return DecodeMessage(bytes, kSpliceFrom); }

Result<SyncMessage> DecodeMessage(std::string_view bytes, size_t splice_from) {
  if (bytes.size() > kMaxMessageSize)
    return Fail(fmt::format("message too large: {} bytes (limit {})", bytes.size(), kMaxMessageSize));
  if (bytes.size() >= splice_from) {
    if (auto at = FindContent(bytes)) {
      std::string rest;
      rest.reserve(bytes.size() - (at->second - at->first));
      rest.append(bytes.substr(0, at->first));
      rest.append(bytes.substr(at->second));
      auto m = ParseMessage(rest);
      // The payload object holds the content key, now "" (the scan found it there).
      if (m && m->payload && m->payload->is_object()) {
        (*m->payload)["content"] = std::string(bytes.substr(at->first, at->second - at->first));
        return m;
      }
    }
  }
  return ParseMessage(bytes);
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
