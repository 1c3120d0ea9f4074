// The sync wire format: one JSON envelope {"type", "payload"} per stream, six
// message types, compact JSON with fixed key orders. Decoding never throws:
// oversized, malformed or mistyped input comes back as an error.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "sync/state.h"

namespace qb::sync {

inline constexpr std::string_view kSyncProtocolId = "/quillbay/sync/1.0.0";
// The largest message a receiver accepts (10 MiB).
inline constexpr size_t kMaxMessageSize = 10 * 1024 * 1024;

inline constexpr std::string_view kFileAnnounce = "file-announce";
inline constexpr std::string_view kFileRequest = "file-request";
inline constexpr std::string_view kFileData = "file-data";
inline constexpr std::string_view kFileDelete = "file-delete";
inline constexpr std::string_view kSyncRequest = "sync-request";
inline constexpr std::string_view kSyncStateType = "sync-state";

struct SyncMessage {
  std::string type;
  std::optional<Json> payload;  // absent when the envelope had no "payload"
};

struct FileAnnouncePayload {
  std::string path;
  std::string hash;
  VersionVector versions;
  int64_t modified = 0;
  int64_t size = 0;
};

struct FileRequestPayload {
  std::string path;
};

struct FileDataPayload {
  std::string path;
  std::string content;  // standard base64
  std::string hash;
  VersionVector versions;
  int64_t modified = 0;
  int64_t size = 0;
};

struct FileDeletePayload {
  std::string path;
  VersionVector versions;
  int64_t deleted_at = 0;
};

struct SyncRequestPayload {};

struct SyncStatePayload {
  std::map<std::string, FileVersion> files;
};

Json ToJson(const FileAnnouncePayload& p);
Json ToJson(const FileRequestPayload& p);
Json ToJson(const FileDataPayload& p);
Json ToJson(const FileDeletePayload& p);
Json ToJson(const SyncRequestPayload& p);
Json ToJson(const SyncStatePayload& p);

// The compact envelope text with `payload` as its "payload" value.
std::string EncodeMessage(std::string_view type, const Json& payload);
template <class Payload>
std::string EncodeMessage(std::string_view type, const Payload& payload) {
  return EncodeMessage(type, ToJson(payload));
}
// The same text as EncodeMessage(type, ToJson(p)), with the content written
// straight into it rather than copied through a JSON value.
std::string EncodeMessage(std::string_view type, const FileDataPayload& p);
// A "file-data" message for `p` whose content is the base64 of `raw` (the
// payload's own content is ignored): encoded straight into the text.
std::string EncodeFileData(const FileDataPayload& p, std::string_view raw);

// Unknown keys are ignored; anything but a JSON object with a string "type"
// (or none) is an error, and so is input above kMaxMessageSize.
Result<SyncMessage> DecodeMessage(std::string_view bytes);
// The same, with the content of a message of at least `splice_from` bytes
// taken out before the JSON parse (DecodeMessage uses 4 KiB); for the
// checks that both ways decode alike.
Result<SyncMessage> DecodeMessage(std::string_view bytes, size_t splice_from);

// Decodes the payload into the record of its type. Unknown keys are ignored,
// missing or null ones leave the zero value; an absent payload or a value of
// the wrong type is an error.
Status UnmarshalPayload(const SyncMessage& m, FileAnnouncePayload* out);
Status UnmarshalPayload(const SyncMessage& m, FileRequestPayload* out);
Status UnmarshalPayload(const SyncMessage& m, FileDataPayload* out);
Status UnmarshalPayload(const SyncMessage& m, FileDeletePayload* out);
Status UnmarshalPayload(const SyncMessage& m, SyncStatePayload* out);

}  // namespace qb::sync
