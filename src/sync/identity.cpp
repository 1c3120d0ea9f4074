#include "sync/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace qb::sync {

namespace {

constexpr const char* kNameWords[64] = {
    "alpha",   "amber", "aqua",    "arctic", "azure",   "birch",  "blaze",  "bloom",  "bolt",  "breeze", "brook",
    "cedar",   "cliff", "cloud",   "cobalt", "coral",   "crane",  "creek",  "crimson", "crystal", "dawn", "delta",
    "drift",   "dusk",  "eagle",   "ember",  "fern",    "flame",  "flint",  "frost",  "gale",  "glacier", "grove",
    "harbor",  "hawk",  "heath",   "heron",  "hollow",  "iron",   "jade",   "lake",   "lark",  "leaf",   "light",
    "lotus",   "maple", "marsh",   "mist",   "moon",    "moss",   "night",  "oak",    "olive", "onyx",   "peak",
    "pine",    "rain",  "reef",    "ridge",  "river",   "sage",   "shadow", "shore",  "silver"};

// Writes the new key without ever replacing a file that appeared meanwhile or
// that could not be read: a temporary file is linked into place, which fails
// if the name exists. A crash leaves either no key file or a whole one.
Status WriteNewKeyFile(const std::string& path, const p2p::Bytes& data) {
  const std::string tmp = path + ".tmp-" + NewUuid().substr(0, 8);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Fail(SysError("open", tmp, errno));
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto w = WriteAll(fd.get(), bytes, tmp); !w) {
    fd.reset();
    ::unlink(tmp.c_str());
    return w;
  }
  ::fchmod(fd.get(), 0600);
  if (::fsync(fd.get()) != 0 || fd.Close() != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("write", tmp, e));
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("link", path, e));
  }
  ::unlink(tmp.c_str());
  return {};
}

}  // namespace

std::string IdentityPath(const std::string& data_dir) { return Join(data_dir, "identity.key"); }

Result<p2p::PrivateKey> LoadOrCreateIdentity(const std::string& data_dir) {
  const std::string path = IdentityPath(data_dir);
  if (auto data = ReadFile(path)) return p2p::UnmarshalPrivateKey(p2p::AsBytes(*data));
  auto key = p2p::PrivateKey::Generate();
  if (!key) return Wrap("generate key", key.error());
  const p2p::Bytes encoded = key->Marshal();
  if (encoded.size() != 68) return Fail("marshal key: unexpected encoded length");
  if (auto st = MakeDirs(data_dir, 0755); !st) return Wrap("create data dir", st.error());
  if (auto st = WriteNewKeyFile(path, encoded); !st) return Wrap("write identity", st.error());
  return key;
}

Result<p2p::PrivateKey> LoadOrCreateIdentity() { return LoadOrCreateIdentity(ConfigDir()); }

std::string HumanReadableID(const p2p::PeerId& id) {
  std::string h = HexEncode(id.Raw().data(), id.Raw().size());
  // The last twelve characters: the tail of the public key (or of the key's
  // digest for hashed IDs). The head is the multihash and key-type header,
  // the same on every Ed25519 device.
  if (h.size() < 12) h.insert(0, 12 - h.size(), '0');
  const std::string tail = h.substr(h.size() - 12);
  std::string out = "quillbay";
  for (int g = 0; g < 3; ++g) {
    unsigned idx = 0;
    for (int i = 0; i < 4; ++i) idx = (idx + static_cast<unsigned char>(tail[static_cast<size_t>(g * 4 + i)])) % 64;
    out += '-';
    out += kNameWords[idx];
  }
  return out;
}

}  // namespace qb::sync
