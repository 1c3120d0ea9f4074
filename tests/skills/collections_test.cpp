/*
 * Exercises the store of skill collections, a JSON file under the home directory, by changing it
 * through the create, rename, delete, add and remove calls and reading it back with
 * LoadCollections or as raw text. A TempHome has to exist before the first store call, because the
 * file's path is derived from it. Where times matter, a FakeClock is moved between calls to show
 * which of them touch the modified time. The later tests cover damaged files, parallel writers and
 * a save that cannot succeed.
 */
#include "skills/collections.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/paths.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

// A missing file gives a marker text, so a failed comparison shows plainly that nothing was
// written.
std::string StoreText() { return ReadFile(CollectionsFilePath()).value_or("<missing>"); }

TEST(Collections, NoFileReadsEmptyAndFirstCreateWritesStore) {
  TempHome home;
  EXPECT_TRUE(LoadCollections().empty());
  EXPECT_EQ(DumpJson(ToJson(LoadCollections())), "[]");

  FakeClock clock(1700000000);
  Collection c = CreateCollection("Reviews", clock);
  EXPECT_EQ(c.id.size(), 36u);
  // The text form of a version 4 UUID has 36 characters, with the version digit after 8 digits, a
  // hyphen, 4 digits and a hyphen: index 14.
  EXPECT_EQ(c.id[14], '4');
  EXPECT_EQ(c.created, 1700000000);
  EXPECT_EQ(c.modified, c.created);
  EXPECT_EQ(CollectionsFilePath(), home / ".quillbay/collections.json");
  // Compared byte for byte, which fixes the key order, the two-space indent and the lack of a
  // final newline.
  EXPECT_EQ(StoreText(), "{\n  \"collections\": [\n    {\n      \"id\": \"" + c.id +
                             "\",\n      \"name\": \"Reviews\",\n      \"skillPaths\": [],\n"
                             "      \"created\": 1700000000,\n      \"modified\": 1700000000\n    }\n  ]\n}");
  auto st = Stat(CollectionsFilePath());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0644u);
}

TEST(Collections, AddAndRemoveKeepOrderWithoutDuplicates) {
  TempHome home;
  FakeClock clock(100);
  std::string id = CreateCollection("c", clock).id;

  clock.Set(200);
  for (const char* p : {"/a", "/b", "/c"}) ASSERT_TRUE(AddToCollection(id, p, clock));
  // A repeat changes nothing but the file is still rewritten (the stray key goes).
  std::string text = StoreText();
  // Cuts off the closing brace and adds a key before a new one; this relies on the brace being the
  // last byte of the file.
  ASSERT_TRUE(WriteFile(CollectionsFilePath(), text.substr(0, text.size() - 1) + ",\"stray\":1}", 0644));
  clock.Set(300);
  ASSERT_TRUE(AddToCollection(id, "/b", clock));
  EXPECT_EQ(StoreText().find("stray"), std::string::npos);
  Collection c = LoadCollections().at(0);
  EXPECT_EQ(c.skill_paths, (std::vector<std::string>{"/a", "/b", "/c"}));
  // The clock stood at 300 for the repeated add, but the list did not change, so the time of the
  // last real add stays.
  EXPECT_EQ(c.modified, 200);

  // Removing a path that is not in the list succeeds and leaves the modified time alone as well.
  ASSERT_TRUE(RemoveFromCollection(id, "/missing", clock));
  EXPECT_EQ(LoadCollections().at(0).modified, 200);

  ASSERT_TRUE(RemoveFromCollection(id, "/b", clock));
  c = LoadCollections().at(0);
  EXPECT_EQ(c.skill_paths, (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(c.modified, 300);
  EXPECT_EQ(c.created, 100);
}

// Names may be empty or shared by two collections, since the id alone tells them apart.
TEST(Collections, RenameAcceptsAnyNameAndDeleteKeepsOrder) {
  TempHome home;
  FakeClock clock(10);
  std::string a = CreateCollection("a", clock).id;
  std::string b = CreateCollection("b", clock).id;
  std::string c = CreateCollection("c", clock).id;

  clock.Set(20);
  ASSERT_TRUE(RenameCollection(b, "", clock));
  ASSERT_TRUE(RenameCollection(c, "a", clock));
  ASSERT_TRUE(DeleteCollection(a));
  auto list = LoadCollections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b);
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[0].modified, 20);
  EXPECT_EQ(list[1].id, c);
  EXPECT_EQ(list[1].name, "a");
}

TEST(Collections, UnknownIdFailsAndWritesNothing) {
  TempHome home;
  CreateCollection("only");
  // Compared after each failed call, so a change made before the id was found missing would show.
  const std::string before = StoreText();
  std::vector<std::pair<const char*, std::function<Status()>>> cases = {
      {"rename", [] { return RenameCollection("nope", "x"); }},
      {"delete", [] { return DeleteCollection("nope"); }},
      {"add", [] { return AddToCollection("nope", "/p"); }},
      {"remove", [] { return RemoveFromCollection("nope", "/p"); }},
  };
  for (auto& [what, fn] : cases) {
    Status st = fn();
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error(), "collection not found") << what;
    EXPECT_EQ(StoreText(), before) << what;
  }
}

TEST(Collections, CorruptOrWronglyTypedStoreReadsAsEmptyAndIsReplaced) {
  struct Case {
    const char* text;
    // How many entries survive loading: objects are kept even when their fields have wrong types,
    // while other array items are dropped.
    size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"{not json", 0},
      {"[]", 0},
      {"{}", 0},
      {"{\"collections\": null}", 0},
      {"{\"collections\": {\"a\": 1}}", 0},
      {"{\"collections\": [1, \"x\", null]}", 0},
      // Fields of the wrong type read as their zero value.
      {"{\"collections\": [{\"id\": 5, \"name\": \"n\", \"skillPaths\": \"x\", \"created\": \"y\"}]}", 1},
      {"{\"collections\": [{\"id\": \"i\", \"skillPaths\": [\"/a\", 3, null, \"/b\"]}]}", 1},
  };
  for (const Case& c : cases) {
    TempHome home;
    home.Write(".quillbay/collections.json", c.text);
    auto list = LoadCollections();
    ASSERT_EQ(list.size(), c.count) << c.text;
    for (const auto& col : list) {
      // The numeric id 5 reads as an empty string, and a created value that is text or absent
      // reads as 0.
      EXPECT_TRUE(col.id.empty() || col.id == "i") << c.text;
      EXPECT_EQ(col.created, 0) << c.text;
    }
    CreateCollection("new");
    // Creating on a damaged store keeps the entries that could be read and adds one, so the two
    // rows with count 1 end at 2.
    EXPECT_EQ(LoadCollections().size(), c.count + 1) << c.text;
  }
  TempHome home;
  home.Write(".quillbay/collections.json", "{\"collections\": [{\"id\": \"i\", \"skillPaths\": [\"/a\", 3, \"/b\"]}]}");
  EXPECT_EQ(LoadCollections().at(0).skill_paths, (std::vector<std::string>{"/a", "/b"}));
}

TEST(Collections, ConcurrentCreatesAreAllKept) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Thread t uses the names from t*10 to t*10+4, so the 20 names are distinct. A create that
      // overwrote another thread's save would leave fewer in the set.
      for (int i = 0; i < 5; ++i) CreateCollection("c" + std::to_string(t * 10 + i));
    });
  for (auto& th : threads) th.join();
  std::set<std::string> names;
  for (const auto& c : LoadCollections()) names.insert(c.name);
  EXPECT_EQ(names.size(), 20u);
}

TEST(Collections, CreateReturnsRecordEvenWhenSaveFails) {
  TempHome home;
  // With a plain file in its place the directory cannot be made, so every save fails.
  home.Write(".quillbay", "a file where the data directory belongs");
  Collection c = CreateCollection("x");
  EXPECT_EQ(c.name, "x");
  EXPECT_EQ(c.id.size(), 36u);
  // CreateCollection returns just the record and no status; saving directly brings out the error
  // behind it.
  Status st = SaveCollections({c});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "mkdir " + (home / ".quillbay") + ": not a directory");
}

}  // namespace
}  // namespace qb::skills
