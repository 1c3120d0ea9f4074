/*
 * Keeps the per-path records of a device, orders two versions of a file by their change counters,
 * and turns the whole state into JSON and back. Local changes and deletions raise this device's
 * counter in the path's vector; CompareVersions then tells whether one side has seen all the
 * other's changes, and MergeVersions joins two histories. Loading runs from the state file through
 * SyncStateFromJson down to the strict field readers, where the first error stops the decoding.
 * local_id must be set before a change is recorded, since it is the key that is counted.
 */
#include "sync/state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <set>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/paths.h"
#include "core/state_file.h"
#include "core/unique_fd.h"

namespace qb::sync {

namespace {

// A path not seen before gets a default entry with an empty vector, so its counters start from 0.
FileVersion& TakeOrInsert(SyncState& s, const std::string& path) { return s.files[path]; }

}  // namespace

void SyncState::RecordLocalChange(const std::string& path, const std::string& hash, int64_t modified, int64_t size) {
  FileVersion& f = TakeOrInsert(*this, path);
  f.hash = hash;
  f.modified = modified;
  f.size = size;
  f.deleted = false;  // deleted_at keeps what it held
  // A missing counter starts at 0, so the first change makes it 1. The other devices' counters
  // stay, which makes the new vector newer than the one it replaces.
  ++f.versions[local_id];
}

void SyncState::RecordDeletion(const std::string& path, int64_t deleted_at) {
  FileVersion& f = TakeOrInsert(*this, path);
  f.deleted = true;
  f.deleted_at = deleted_at;
  // A deletion counts as a change like an edit does; without this step it would compare equal to
  // the version it deletes and a peer could not tell which is later.
  ++f.versions[local_id];
}

// The entry is replaced whole, vector included, and local_id's counter does not move: taking in a
// peer's version is not a change made here.
void SyncState::RecordRemoteChange(const std::string& path, const FileVersion& version) { files[path] = version; }

Status SyncState::Save(const std::string& path) const { return WriteStateJson(path, ToJson(*this), 0644); }

// With a = {A:2, B:1} and b = {A:1, B:3}, A sets above and B sets below, so the result is
// kConcurrent. With b = {A:1, B:1} only above is set and a is newer.
Comparison CompareVersions(const VersionVector& a, const VersionVector& b) {
  bool below = false, above = false;
  for (const auto& [k, av] : a) {
    auto it = b.find(k);
    const uint64_t bv = it == b.end() ? 0 : it->second;
    if (av < bv) below = true;
    if (av > bv) above = true;
  }
  // The first pass went over a's keys, so this one looks only at keys that b alone has. A stored 0
  // counts the same as a missing key: {A:1} and {A:1, B:0} are equal.
  for (const auto& [k, bv] : b) {
    if (a.contains(k)) continue;
    if (bv > 0) below = true;
  }
  if (below && above) return Comparison::kConcurrent;
  if (above) return Comparison::kLocalNewer;
  if (below) return Comparison::kRemoteNewer;
  return Comparison::kEqual;
}

VersionVector MergeVersions(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  for (const auto& [k, v] : b) {
    // A key missing from a is inserted as 0 and then raised: {A:2, B:1} with {A:1, B:3} gives
    // {A:2, B:3}, which is not older than either input.
    auto& mine = out[k];
    if (mine < v) mine = v;
  }
  return out;
}

std::string HashBytes(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // len is 32 for SHA-256, so the text has 64 digits.
  return HexEncode(md, len);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once. The type is then checked on the open
  // descriptor, so the file that was checked is the one that is read, even if the path is replaced
  // in between.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(SysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", path));
  std::string out;
  if (auto r = ReadToEnd(fd.get(), out, path, static_cast<size_t>(st.st_size)); !r) return Fail(r.error());
  return out;
}

Result<std::string> HashFile(const std::string& path) {
  auto data = ReadRegularFile(path);
  if (!data) return std::unexpected(data.error());
  return HashBytes(*data);
}

std::string SyncStatePath(const std::string& data_dir) { return Join(data_dir, "sync-state.json"); }

// The fresh state has an empty local_id too, so the caller has to fill it in before recording
// changes. One entry that fails to decode discards the whole state, not just that entry.
SyncState LoadSyncState(const std::string& data_dir) {
  auto j = ReadStateJson(SyncStatePath(data_dir));
  if (!j) return {};
  auto s = SyncStateFromJson(*j);
  if (!s) return {};
  return *s;
}

Json ToJson(const VersionVector& v) {
  Json j = Json::object();
  for (const auto& [k, n] : v) j[k] = n;
  return j;
}

Json ToJson(const FileVersion& f) {
  Json j = Json::object();
  j["hash"] = f.hash;
  j["modified"] = f.modified;
  j["size"] = f.size;
  j["versions"] = ToJson(f.versions);
  if (f.deleted) j["deleted"] = true;
  // deleted_at is written apart from the flag because RecordLocalChange clears only the flag, so a
  // file that exists again can still carry a time. Both fields are left out at their defaults,
  // which the readers restore.
  if (f.deleted_at != 0) j["deletedAt"] = f.deleted_at;
  return j;
}

Json ToJson(const SyncConflict& c) {
  Json j = Json::object();
  j["path"] = c.path;
  j["localHash"] = c.local_hash;
  j["remoteHash"] = c.remote_hash;
  j["remotePeer"] = c.remote_peer;
  j["detectedAt"] = c.detected_at;
  j["localContent"] = c.local_content;
  j["remoteContent"] = c.remote_content;
  if (!c.remote_versions.empty()) j["remoteVersions"] = ToJson(c.remote_versions);
  return j;
}

Json ToJson(const SyncState& s) {
  Json files = Json::object();
  // The keys come sorted and unique: appended without the object's
  // lookup, which scans every key (thousands of entries made it quadratic).
  auto& members = files.get_ref<Json::object_t&>();
  members.reserve(s.files.size());
  for (const auto& [path, f] : s.files) members.emplace_back(path, ToJson(f));
  Json j = Json::object();
  j["files"] = std::move(files);
  j["localId"] = s.local_id;
  if (!s.conflicts.empty()) {
    Json list = Json::array();
    for (const auto& c : s.conflicts) list.push_back(ToJson(c));
    j["conflicts"] = std::move(list);
  }
  return j;
}

Result<std::string> ReadStringField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("field \"{}\" is not a string", key));
  return it->get<std::string>();
}

Result<int64_t> ReadInt64Field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  // The JSON library holds parsed non-negative integers as unsigned, so ordinary values come
  // through here. The range check comes before the cast: 9223372036854775808 is one above
  // INT64_MAX and would turn negative.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(fmt::format("field \"{}\" is out of range", key));
    return static_cast<int64_t>(u);
  }
  // Negative integers arrive here; a number with a fraction or exponent, even 1.0, is an error.
  if (it->is_number_integer()) return it->get<int64_t>();
  return Fail(fmt::format("field \"{}\" is not an integer", key));
}

Result<bool> ReadBoolField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(fmt::format("field \"{}\" is not a boolean", key));
  return it->get<bool>();
}

Result<VersionVector> VersionVectorFromJson(const Json& j) {
  VersionVector v;
  if (j.is_null()) return v;
  if (!j.is_object()) return Fail("version vector is not an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A negative counter must not reach the conversion: -1 would become the largest uint64_t and
    // outrank every real count.
    if (!it->is_number_unsigned())
      return Fail(fmt::format("version counter for \"{}\" is not an unsigned integer", it.key()));
    v[it.key()] = it->get<uint64_t>();
  }
  return v;
}

Result<FileVersion> FileVersionFromJson(const Json& j) {
  FileVersion f;
  if (j.is_null()) return f;
  if (!j.is_object()) return Fail("file version is not an object");
  auto hash = ReadStringField(j, "hash");
  auto modified = ReadInt64Field(j, "modified");
  auto size = ReadInt64Field(j, "size");
  auto deleted = ReadBoolField(j, "deleted");
  auto deleted_at = ReadInt64Field(j, "deletedAt");
  if (!hash) return std::unexpected(hash.error());
  if (!modified) return std::unexpected(modified.error());
  if (!size) return std::unexpected(size.error());
  if (!deleted) return std::unexpected(deleted.error());
  if (!deleted_at) return std::unexpected(deleted_at.error());
  // Without this field the vector stays empty, which compares as all counters 0 and so loses to a
  // version with a counted change.
  if (auto it = j.find("versions"); it != j.end()) {
    auto v = VersionVectorFromJson(*it);
    if (!v) return std::unexpected(v.error());
    f.versions = std::move(*v);
  }
  f.hash = *hash;
  f.modified = *modified;
  f.size = *size;
  f.deleted = *deleted;
  f.deleted_at = *deleted_at;
  return f;
}

Result<std::map<std::string, FileVersion>> FileMapFromJson(const Json& j) {
  std::map<std::string, FileVersion> files;
  if (j.is_null()) return files;
  if (!j.is_object()) return Fail("files is not an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto f = FileVersionFromJson(*it);
    // One bad entry fails the whole map; its path is added to the error.
    if (!f) return Wrap(it.key(), f.error());
    files[it.key()] = std::move(*f);
  }
  return files;
}

Result<SyncState> SyncStateFromJson(const Json& j) {
  if (!j.is_object()) return Fail("sync state is not an object");
  SyncState s;
  if (auto it = j.find("files"); it != j.end()) {
    auto files = FileMapFromJson(*it);
    if (!files) return std::unexpected(files.error());
    s.files = std::move(*files);
  }
  auto local = ReadStringField(j, "localId");
  if (!local) return std::unexpected(local.error());
  s.local_id = *local;
  if (auto it = j.find("conflicts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("conflicts is not a list");
    for (const Json& c : *it) {
      if (!c.is_object()) return Fail("conflict is not an object");
      SyncConflict sc;
      auto path = ReadStringField(c, "path");
      auto lh = ReadStringField(c, "localHash");
      auto rh = ReadStringField(c, "remoteHash");
      auto rp = ReadStringField(c, "remotePeer");
      auto at = ReadInt64Field(c, "detectedAt");
      auto lc = ReadStringField(c, "localContent");
      auto rc = ReadStringField(c, "remoteContent");
      if (!path || !lh || !rh || !rp || !at || !lc || !rc) return Fail("conflict has a field of the wrong type");
      // The values are matched by position, so this list must follow the field order of
      // SyncConflict. Swapping two string fields there would still compile and mix up their
      // contents.
      sc = {*path, *lh, *rh, *rp, *at, *lc, *rc, {}};
      if (auto rv = c.find("remoteVersions"); rv != c.end()) {
        auto v = VersionVectorFromJson(*rv);
        if (!v) return std::unexpected(v.error());
        sc.remote_versions = std::move(*v);
      }
      s.conflicts.push_back(std::move(sc));
    }
  }
  return s;
}

}  // namespace qb::sync
