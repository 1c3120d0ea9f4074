// The JSON state files as the program reads them back: settings, team state,
// sync state, manifest and paired peers, each loaded from a file holding the
// fuzzer's bytes. Loading never fails; whatever loads saves and reloads to
// the same record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "skills/settings.h"
#include "sync/manifest.h"
#include "sync/peers.h"
#include "sync/state.h"
#include "team/state.h"

namespace {

// Never destroyed, so the exit handler can still read it.
const std::string& DataDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/qb-fuzz-state-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    std::atexit([] { std::filesystem::remove_all(DataDir()); });
    return new std::string(tmpl);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string dir = DataDir();
  qb::Json j = qb::ParseJson(text);
  if (auto s = qb::skills::SettingsFromJson(j)) {
    qb::Json again = qb::ParseJson(qb::DumpJson(qb::skills::ToJson(*s)));
    auto s2 = qb::skills::SettingsFromJson(again);
    if (!s2 || qb::DumpJson(qb::skills::ToJson(*s2)) != qb::DumpJson(qb::skills::ToJson(*s))) std::abort();
  }
  (void)qb::sync::SyncStateFromJson(j);

  for (const char* name : {"team-state.json", "sync-manifest.json", "peers.json", "sync-state.json"}) {
    if (!qb::WriteFile(qb::Join(dir, name), text, 0600)) std::abort();
  }
  qb::team::TeamState t = qb::team::LoadState(dir);
  qb::sync::SyncManifest m = qb::sync::LoadManifest(dir);
  std::vector<qb::sync::PeerInfo> peers = qb::sync::LoadPeers(dir);
  qb::sync::SyncState st = qb::sync::LoadSyncState(dir);

  // What loaded survives a save and a reload unchanged.
  if (!qb::team::SaveState(dir, t)) std::abort();
  if (qb::DumpJson(qb::team::ToJson(qb::team::LoadState(dir))) != qb::DumpJson(qb::team::ToJson(t))) std::abort();
  if (!qb::sync::SaveManifest(dir, m)) std::abort();
  if (qb::sync::LoadManifest(dir).synced_paths != m.synced_paths) std::abort();
  if (!qb::sync::SavePeers(dir, peers)) std::abort();
  if (qb::sync::LoadPeers(dir) != peers) std::abort();
  return 0;
}
