/*
 * Checks the list of recently opened files, which is kept newest first, without duplicates and
 * with at most fifteen entries. AddRecent updates the stored list, and LoadRecent reads it back,
 * so each check goes through the file in the temporary home. A fake clock fixes the opening times
 * where a test compares them, and the last test adds from several threads at once.
 */
#include "skills/recent.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/fs.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

// Loads the store anew on each call, so it shows what was saved, in stored order.
std::vector<std::string> Paths() {
  std::vector<std::string> out;
  for (const auto& f : LoadRecent()) out.push_back(f.path);
  return out;
}

TEST(Recent, SixteenOpeningsKeepTheFifteenNewestNewestFirst) {
  TempHome home;
  FakeClock clock(1000);
  // Sixteen openings are one over the limit: "/f1" falls out, leaving "/f16" in front with time
  // 1016 and "/f2" at the end.
  for (int i = 1; i <= 16; ++i) {
    clock.Set(1000 + i);
    AddRecent("/f" + std::to_string(i), "n", "cursor", clock);
  }
  auto files = LoadRecent();
  ASSERT_EQ(files.size(), 15u);
  EXPECT_EQ(files.front().path, "/f16");
  EXPECT_EQ(files.front().opened_at, 1016);
  EXPECT_EQ(files.back().path, "/f2");
}

TEST(Recent, ReopeningMovesToTopWithNewDetails) {
  TempHome home;
  FakeClock clock(1);
  AddRecent("/a", "A", "cursor", clock);
  AddRecent("/b", "B", "cursor", clock);
  AddRecent("/c", "C", "cursor", clock);
  clock.Set(9);
  AddRecent("/b", "B2", "kiro", clock);
  // Before the reopening the order was c, b, a; "/b" moves to the front and the other two keep
  // their order.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/b", "/c", "/a"}));
  RecentFile top = LoadRecent().front();
  EXPECT_EQ(top.name, "B2");
  EXPECT_EQ(top.tool, "kiro");
  EXPECT_EQ(top.opened_at, 9);
  EXPECT_EQ(DumpJson(ToJson(top)), R"({"path":"/b","name":"B2","tool":"kiro","openedAt":9})");
}

TEST(Recent, EmptyMissingAndClearedAllGiveAnEmptyArray) {
  TempHome home;
  EXPECT_EQ(DumpJson(ToJson(RecentStore{LoadRecent()})), R"({"files":[]})");
  AddRecent("/a", "A", "cursor");
  ASSERT_TRUE(ClearRecent());
  EXPECT_EQ(DumpJson(ToJson(RecentStore{LoadRecent()})), R"({"files":[]})");
  // Clearing writes an empty list rather than deleting the file.
  EXPECT_EQ(ReadFile(RecentFilePath()).value_or(""), "{\n  \"files\": []\n}");
}

TEST(Recent, CorruptStoreReadsEmptyAndDuplicatesAreDropped) {
  for (const char* text : {"", "nope", "[]", "{\"files\": null}", "{\"files\": 7}", "{\"files\": [1, null]}"}) {
    TempHome home;
    home.Write(".quillbay/recent.json", text);
    EXPECT_TRUE(LoadRecent().empty()) << text;
    AddRecent("/x", "x", "cursor");
    EXPECT_EQ(Paths(), std::vector<std::string>{"/x"}) << text;
  }
  TempHome home;
  // The stored duplicate keeps its first position, so a, b, a becomes a, b, and the new "/c" goes
  // in front.
  home.Write(".quillbay/recent.json", R"({"files":[{"path":"/a"},{"path":"/b"},{"path":"/a"}]})");
  AddRecent("/c", "c", "cursor");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/c", "/a", "/b"}));
}

TEST(Recent, ClearReportsSaveFailure) {
  TempHome home;
  home.Write(".quillbay", "not a directory");
  EXPECT_FALSE(ClearRecent());
  AddRecent("/a", "a", "cursor");  // the failure is dropped silently
}

TEST(Recent, ConcurrentOpeningsAreAllRecorded) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t)
    threads.emplace_back([t] {
      // The five threads write ten different paths, "/f0" to "/f9". That is below the limit of
      // fifteen, so a smaller set at the end can only mean that one update overwrote another.
      for (int i = 0; i < 2; ++i) AddRecent("/f" + std::to_string(t * 2 + i), "n", "cursor");
    });
  for (auto& th : threads) th.join();
  auto paths = Paths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 10u);
}

}  // namespace
}  // namespace qb::skills
