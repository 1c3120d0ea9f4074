/*
 * Checks the version vectors that tell which copy of a file is newer, the sync state and manifest
 * kept as JSON files, and file hashing. Recording a change or deletion raises the device's own
 * counter, and comparing two vectors counter by counter then gives newer, older, equal or
 * concurrent. The disk tests save, compare the exact text, load it back and then feed in damaged
 * files, for which the loaders return defaults and no error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/fs.h"
#include "core/paths.h"
#include "support/temp_home.h"
#include "sync/manifest.h"
#include "sync/state.h"

namespace qb::sync {
namespace {

// A counter that is missing counts as 0, so {A:1, B:0} equals {A:1}. One side is newer when it is
// ahead somewhere and behind nowhere; with {A:2, B:1} against {A:1, B:2} each side is ahead once,
// which makes them concurrent.
TEST(Versions, CompareTable) {
  struct Case {
    VersionVector a, b;
    Comparison want;
  } cases[] = {
      {{}, {}, Comparison::kEqual},
      {{{"A", 1}}, {}, Comparison::kLocalNewer},
      {{}, {{"A", 1}}, Comparison::kRemoteNewer},
      {{{"A", 2}, {"B", 1}}, {{"A", 1}, {"B", 2}}, Comparison::kConcurrent},
      {{{"A", 1}, {"B", 0}}, {{"A", 1}}, Comparison::kEqual},
      {{{"A", 3}}, {{"A", 2}, {"B", 0}}, Comparison::kLocalNewer},
      {{{"A", 1}}, {{"B", 1}}, Comparison::kConcurrent},
      {{{"A", 2}, {"B", 5}}, {{"A", 2}, {"B", 6}}, Comparison::kRemoteNewer},
      {{{"A", UINT64_MAX}}, {{"A", 1}}, Comparison::kLocalNewer},  // unsigned, no wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << ToJson(c.a).dump() << " vs " << ToJson(c.b).dump();
  }
}

TEST(Versions, MergeTakesTheMaximumAndLeavesInputsAlone) {
  const VersionVector a = {{"A", 2}, {"B", 1}};
  const VersionVector b = {{"A", 1}, {"C", 5}};
  EXPECT_EQ(MergeVersions(a, b), (VersionVector{{"A", 2}, {"B", 1}, {"C", 5}}));
  EXPECT_EQ(MergeVersions({}, b), b);
  EXPECT_EQ(a, (VersionVector{{"A", 2}, {"B", 1}}));
  // The merge is {A:2, B:1, C:5}. Against a, which has no C, that is 5 to 0 with the rest equal,
  // so the merge counts as newer.
  EXPECT_EQ(CompareVersions(MergeVersions(a, b), a), Comparison::kLocalNewer);
}

TEST(State, RecordingMovesOnlyTheOwnCounter) {
  SyncState s;
  s.local_id = "me";
  s.RecordLocalChange("~/x", "h1", 10, 3);
  EXPECT_EQ(s.files["~/x"].versions, (VersionVector{{"me", 1}}));
  s.RecordDeletion("~/x", 20);
  // This is a copy, so it doesn't follow later calls and has to be taken again after the next
  // change.
  FileVersion f = s.files["~/x"];
  EXPECT_TRUE(f.deleted);
  EXPECT_EQ(f.deleted_at, 20);
  EXPECT_EQ(f.hash, "h1");  // hash, time and size stay on deletion
  EXPECT_EQ(f.versions["me"], 2u);
  // A counter of another device must come through a local change untouched: afterwards "me" has
  // gone from 2 to 3 and "peer" is still 7.
  s.files["~/x"].versions["peer"] = 7;
  s.RecordLocalChange("~/x", "h2", 30, 4);
  f = s.files["~/x"];
  EXPECT_FALSE(f.deleted);
  EXPECT_EQ(f.deleted_at, 20);  // kept
  EXPECT_EQ(f.versions, (VersionVector{{"me", 3}, {"peer", 7}}));
  // Deleting a path that was never recorded creates an entry for it, with the own counter at 1.
  s.RecordDeletion("~/never", 40);
  EXPECT_EQ(s.files["~/never"].versions, (VersionVector{{"me", 1}}));
  FileVersion remote{"h9", 1, 2, {{"peer", 9}}, false, 0};
  s.RecordRemoteChange("~/x", remote);
  // A remote change replaces the whole vector. The own counter, 3 until now, is gone, so a caller
  // who wants to keep it has to merge before recording.
  EXPECT_EQ(s.files["~/x"].versions, remote.versions);
}

TEST(State, FileRoundTripAndTolerantLoading) {
  testing::TempHome home;
  const std::string dir = home / ".quillbay";
  SyncState s;
  s.local_id = "me";
  s.RecordLocalChange("~/.claude/agents/a.md", "abc", 5, 6);
  s.RecordDeletion("~/.claude/agents/b.md", 9);
  // One conflict as older versions stored it (no remote vector), one with it.
  s.conflicts.push_back({"~/p", "lh", "rh", "peer", 11, "local", "remote", {}});
  s.conflicts.push_back({"~/q", "lh", "rh", "peer", 12, "local", "remote", {{"peer", 3}}});
  ASSERT_TRUE(s.Save(SyncStatePath(dir)));
  auto st = Stat(SyncStatePath(dir));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0644u);
  auto text = ReadFile(SyncStatePath(dir));
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  // The exact text pins the key order and the indent of two spaces, so a change of the JSON layout
  // fails here.
  EXPECT_NE(text->find("\"deleted\": true,\n      \"deletedAt\": 9"), std::string::npos);
  // A live entry leaves out "deleted" and "deletedAt".
  EXPECT_NE(text->find("\"versions\": {\n        \"me\": 1\n      }\n    }"), std::string::npos) << *text;

  SyncState back = LoadSyncState(dir);
  EXPECT_EQ(back.local_id, "me");
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files["~/.claude/agents/b.md"].deleted_at, 9);
  ASSERT_EQ(back.conflicts.size(), 2u);
  EXPECT_EQ(back.conflicts[0].remote_content, "remote");
  EXPECT_TRUE(back.conflicts[0].remote_versions.empty());
  EXPECT_EQ(back.conflicts[1].remote_versions, (VersionVector{{"peer", 3}}));
  EXPECT_NE(text->find("remoteVersions"), std::string::npos);
  // The first and the last match are the same only if the key occurs once. The conflict with an
  // empty vector must therefore leave it out.
  EXPECT_EQ(text->find("remoteVersions"), text->rfind("remoteVersions"));  // only where there is one

  // Without conflicts the key is left out.
  s.conflicts.clear();
  ASSERT_TRUE(s.Save(SyncStatePath(dir)));
  EXPECT_EQ(ReadFile(SyncStatePath(dir))->find("conflicts"), std::string::npos);

  // Each text is either no JSON or has a wrong type somewhere. One bad entry is enough to discard
  // everything, and a version of -1 is refused because counters are unsigned.
  for (std::string bad : {"{not json", "[]", R"({"files": 3})", R"({"files": {"~/a": {"versions": {"x": -1}}}})",
                          R"({"files": {"~/a": {"size": "big"}}})"}) {
    ASSERT_TRUE(WriteFile(SyncStatePath(dir), bad, 0644));
    SyncState fresh = LoadSyncState(dir);
    EXPECT_TRUE(fresh.files.empty()) << bad;
    EXPECT_TRUE(fresh.local_id.empty()) << bad;
  }
  // null is treated like a missing key, unlike a wrong type: the rest of the file is still read,
  // so localId survives.
  ASSERT_TRUE(WriteFile(SyncStatePath(dir), R"({"files": null, "localId": "x", "conflicts": null})", 0644));
  EXPECT_EQ(LoadSyncState(dir).local_id, "x");
  ASSERT_TRUE(WriteFile(SyncStatePath(dir), R"({"files": {"~/a": {"versions": null}}})", 0644));
  EXPECT_TRUE(LoadSyncState(dir).files["~/a"].versions.empty());
}

TEST(State, HashFile) {
  testing::TempHome home;
  // The hash is SHA-256 in lowercase hex, and an empty file has one like any other file.
  EXPECT_EQ(*HashFile(home.Write("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*HashFile(home.Write("abc", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = HashFile(home / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (home / "nope") + ": no such file or directory");
  // Nothing ever writes to this FIFO, so a plain open for reading would wait forever.
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(HashFile(home / "fifo"));  // refused, not read (which would block)
}

TEST(Manifest, Rules) {
  SyncManifest m;
  EXPECT_EQ(m.mode, "selective");
  m.AddPath("~/b");
  m.AddPath("~/a");
  // Adding a path twice keeps one entry, and the list stays sorted whatever the order of the
  // calls.
  m.AddPath("~/b");
  EXPECT_EQ(m.GetPaths(), (std::vector<std::string>{"~/a", "~/b"}));
  EXPECT_TRUE(m.IsPathSynced("~/a"));
  EXPECT_FALSE(m.IsPathSynced("~/a/x"));  // no directory matching
  EXPECT_FALSE(m.IsPathSynced("~/A"));
  m.RemovePath("~/a");
  EXPECT_EQ(m.GetPaths(), (std::vector<std::string>{"~/b"}));
  // Only the exact lowercase "all" covers every path. Any other mode falls back to the list, and
  // "~/z" isn't on it.
  m.mode = "All";
  EXPECT_FALSE(m.IsPathSynced("~/z"));
  m.mode = "all";
  EXPECT_TRUE(m.IsPathSynced("~/z"));
}

TEST(Manifest, FileDefaults) {
  testing::TempHome home;
  const std::string dir = home / ".quillbay";
  // The rows write the manifest directly, before SaveManifest has ever run, so the directory is
  // made here.
  ASSERT_TRUE(MakeDirs(dir, 0755));
  struct Case {
    std::string text;
    std::string mode;
    std::vector<std::string> paths;
  } cases[] = {
      {"", "selective", {}},
      {"garbage", "selective", {}},
      {R"({"mode": ""})", "selective", {}},
      {R"({"syncedPaths": null})", "selective", {}},
      {R"({"mode": "all", "syncedPaths": ["~/x"]})", "all", {"~/x"}},
      {R"({"mode": "All"})", "All", {}},
      {R"({"mode": 3})", "selective", {}},
      // Edited by hand: read sorted, once each.
      {R"({"syncedPaths": ["~/b", "~/a", "~/b"]})", "selective", {"~/a", "~/b"}},
  };
  // Every row overwrites the same file. An unknown mode such as "All" is kept as it stands, while
  // an empty one or one of the wrong type becomes "selective".
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(ManifestPath(dir), c.text, 0644));
    SyncManifest m = LoadManifest(dir);
    EXPECT_EQ(m.mode, c.mode) << c.text;
    EXPECT_EQ(m.synced_paths, c.paths) << c.text;
  }
  SyncManifest m;
  m.AddPath("~/.claude/agents/a.md");
  ASSERT_TRUE(SaveManifest(dir, m));
  // Compared byte for byte: two spaces of indent, "mode" before "syncedPaths" and no newline at
  // the end.
  EXPECT_EQ(*ReadFile(ManifestPath(dir)), "{\n  \"mode\": \"selective\",\n  \"syncedPaths\": [\n    \"~/.claude/agents/a.md\"\n  ]\n}");
}

}  // namespace
}  // namespace qb::sync
