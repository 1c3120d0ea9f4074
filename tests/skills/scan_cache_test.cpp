#include "skills/scan_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "core/fs.h"
#include "core/paths.h"
#include "skills/scanner.h"
#include "skills/search.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;
using namespace std::chrono_literals;

int64_t RealNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A cache whose clock runs an hour ahead: every file looks long settled, so
// records are kept at once and only the key comparison stands between a
// changed file and a stale record.
ScanCache::Options Aged() {
  ScanCache::Options o;
  o.now_ns = [] { return RealNow() + int64_t{3600} * 1000000000; };
  return o;
}

struct stat LinkStat(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Puts back the modification time a file had, to the nanosecond.
void SetMtime(const std::string& path, const struct timespec& mtime, bool nofollow = false) {
  struct timespec ts[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, nofollow ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

// Writes in place, keeping the inode (no temp-and-rename).
void Overwrite(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// Lets the coarse clock that stamps change times tick at least once, so the
// key comparison, not the racy-time guard, is what a case exercises.
void NextTick() { std::this_thread::sleep_for(25ms); }

// A record without its per-scan ID, for comparing two scans.
Json Comparable(const Skill& s) {
  Json j = ToJson(s);
  j.erase("id");
  return j;
}

Json ByPath(const std::vector<Skill>& list) {
  Json j = Json::object();
  for (const Skill& s : list) j[s.path] = Comparable(s);
  return j;
}

// The records of a GetSkills reply by path, without their per-scan IDs.
Json ReplyByPath(const std::string& text) {
  Json j = Json::object();
  Json list = Json::parse(text);
  if (list.is_null()) return j;
  for (Json& r : list) {
    r.erase("id");
    const std::string path = r["path"].get<std::string>();
    j[path] = std::move(r);
  }
  return j;
}

const Skill* Find(const std::vector<Skill>& list, const std::string& path) {
  for (const Skill& s : list)
    if (s.path == path) return &s;
  return nullptr;
}

struct StaleCase {
  const char* name;
  bool aged;  // an aged clock keeps records at once
  // Sets up the file at `path` (in `home`) and returns its first content.
  std::function<std::string(const TempHome& home, const std::string& path)> setup;
  // Changes it and returns the content now expected, "" if it is gone.
  std::function<std::string(const TempHome& home, const std::string& path)> change;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

const std::string kFirst = "---\nname: first\n---\nalpha beta\n";
const std::string kSecond = "---\nname: other\n---\ngamma delt\n";  // same size

std::string PlainFile(const TempHome&, const std::string& path) {
  EXPECT_TRUE(WriteFile(path, kFirst, 0644));
  return kFirst;
}

// `path` is a link to ~/t1.md; ~/t2.md waits beside it with other bytes of
// the same size and the same modification time.
std::string LinkToT1(const TempHome& home, const std::string& path) {
  EXPECT_TRUE(WriteFile(home / "t1.md", kFirst, 0644));
  EXPECT_TRUE(WriteFile(home / "t2.md", kSecond, 0644));
  SetMtime(home / "t2.md", LinkStat(home / "t1.md").st_mtim);
  EXPECT_EQ(::symlink((home / "t1.md").c_str(), path.c_str()), 0);
  return kFirst;
}

std::vector<StaleCase> StaleCases() {
  return {
      {"same size, same second, modification time put back", false, PlainFile,
       [](const TempHome&, const std::string& path) {
         const struct stat before = LinkStat(path);
         Overwrite(path, kSecond);
         SetMtime(path, before.st_mtim);
         EXPECT_EQ(LinkStat(path).st_size, before.st_size);
         return kSecond;
       }},
      {"same size, modification time put back, a tick later", true, PlainFile,
       [](const TempHome&, const std::string& path) {
         const struct stat before = LinkStat(path);
         NextTick();
         Overwrite(path, kSecond);
         SetMtime(path, before.st_mtim);
         return kSecond;
       }},
      {"replaced by rename", true, PlainFile,
       [](const TempHome&, const std::string& path) {
         const struct stat before = LinkStat(path);
         const std::string tmp = path + ".tmp";
         EXPECT_TRUE(WriteFile(tmp, kSecond, 0644));
         SetMtime(tmp, before.st_mtim);
         EXPECT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
         return kSecond;
       }},
      {"link retargeted", true, LinkToT1,
       [](const TempHome& home, const std::string& path) {
         NextTick();
         const std::string tmp = path + ".tmp";
         EXPECT_EQ(::symlink((home / "t2.md").c_str(), tmp.c_str()), 0);
         EXPECT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
         return kSecond;
       }},
      {"link retargeted in place, same link size and time", true, LinkToT1,
       [](const TempHome& home, const std::string& path) {
         const struct stat before = LinkStat(path);
         NextTick();
         EXPECT_EQ(::unlink(path.c_str()), 0);
         EXPECT_EQ(::symlink((home / "t2.md").c_str(), path.c_str()), 0);
         SetMtime(path, before.st_mtim, true);
         return kSecond;
       }},
      {"link's target rewritten in place", true, LinkToT1,
       [](const TempHome& home, const std::string&) {
         const struct stat before = LinkStat(home / "t1.md");
         NextTick();
         Overwrite(home / "t1.md", kSecond);
         SetMtime(home / "t1.md", before.st_mtim);
         return kSecond;
       }},
      {"deleted", true, PlainFile,
       [](const TempHome&, const std::string& path) {
         EXPECT_EQ(::unlink(path.c_str()), 0);
         return std::string();
       }},
  };
}

class NeverStale : public ::testing::TestWithParam<StaleCase> {};

TEST_P(NeverStale, ChangedFileIsReadAgain) {
  const StaleCase& c = GetParam();
  TempHome home;
  ASSERT_TRUE(MakeDirs(home / ".claude/agents", 0755));
  const std::string path = home / ".claude/agents/a.md";
  const std::string first = c.setup(home, path);
  ScanCache cache(c.aged ? Aged() : ScanCache::Options{});
  // The listing's way: texts shared, their JSON kept encoded with them.
  ScanCache listing(c.aged ? Aged() : ScanCache::Options{});

  auto cold = Scan({}, &cache);
  const std::string cold_reply = EncodeSkillList(Scan({}, &listing, true, true));
  EXPECT_NE(cold_reply.find(DumpJson(Json(first))), std::string::npos);
  const Skill* s = Find(cold, path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->content, first);
  // With the aged clock the record is kept, so the second scan has to see
  // the change in the key; with the real one it is too fresh to keep.
  EXPECT_EQ(cache.stats().entries, c.aged ? 1u : 0u);

  const std::string now = c.change(home, path);
  auto warm = Scan({}, &cache);
  const std::string warm_reply = EncodeSkillList(Scan({}, &listing, true, true));
  EXPECT_EQ(ReplyByPath(warm_reply), ByPath(Scan({})));
  s = Find(warm, path);
  if (now.empty()) {
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(cache.stats().entries, 0u);
  } else {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->content, now);
    EXPECT_EQ(s->name, "other");
  }
  EXPECT_EQ(ByPath(warm), ByPath(Scan({})));
  // A search over the kept texts sees the change too.
  const auto searched = Scan({}, &listing, false, true);
  EXPECT_TRUE(SearchSkillList("ALPHA", searched).empty());
  EXPECT_EQ(SearchSkillList("Gamma", searched).size(), now.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(ScanCache, NeverStale, ::testing::ValuesIn(StaleCases()),
                         [](const ::testing::TestParamInfo<StaleCase>& i) {
                           std::string n;
                           for (char ch : std::string(i.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// Deletes the file and writes `content` as a new one until the file system
// hands out the old inode number again, then gives it the old mtime: only
// the change time tells the two apart. False when no try reused the number.
bool RewriteOnTheSameInode(const std::string& path, const std::string& content, const struct stat& before) {
  for (int i = 0; i < 2000; ++i) {
    if (::unlink(path.c_str()) != 0 || !WriteFile(path, content, 0644)) {
      ADD_FAILURE() << "cannot rewrite " << path;
      return false;
    }
    if (LinkStat(path).st_ino == before.st_ino) {
      SetMtime(path, before.st_mtim);
      return true;
    }
  }
  return false;
}

// A file deleted and another created in its place that gets the same inode
// number, the same size and the same modification time: only the change
// time tells them apart.
TEST(ScanCache, NewFileOnAReusedInodeIsReadAgain) {
  TempHome home;
  const std::string path = home.Write(".claude/agents/a.md", kFirst);
  ScanCache cache(Aged());
  auto cold = Scan({}, &cache);
  ASSERT_EQ(cache.stats().entries, 1u);
  const struct stat before = LinkStat(path);
  NextTick();
  if (!RewriteOnTheSameInode(path, kSecond, before))
    GTEST_SKIP() << "the file system gave no inode number twice in 2000 tries";
  const struct stat after = LinkStat(path);
  ASSERT_EQ(after.st_dev, before.st_dev);
  ASSERT_EQ(after.st_size, before.st_size);
  auto warm = Scan({}, &cache);
  const Skill* s = Find(warm, path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->content, kSecond);
  EXPECT_EQ(ByPath(warm), ByPath(Scan({})));
}

// The same for the listing's shared texts and their kept JSON.
TEST(ScanCache, NewFileOnAReusedInodeGetsAFreshReply) {
  TempHome home;
  const std::string path = home.Write(".claude/agents/a.md", kFirst);
  ScanCache cache(Aged());
  EncodeSkillList(Scan({}, &cache, true, true));
  ASSERT_EQ(cache.stats().entries, 1u);
  const struct stat before = LinkStat(path);
  NextTick();
  if (!RewriteOnTheSameInode(path, kSecond, before))
    GTEST_SKIP() << "the file system gave no inode number twice in 2000 tries";
  const std::string reply = EncodeSkillList(Scan({}, &cache, true, true));
  EXPECT_NE(reply.find("gamma delt"), std::string::npos);
  EXPECT_EQ(ReplyByPath(reply), ByPath(Scan({})));
}

// The reply GetSkills sends, written from the records' kept JSON, is byte for
// byte what encoding the same records afresh gives: for awkward texts, a link,
// a folder skill with files, a conflict copy, and on the warm scan (every
// text from the cache) as on the cold one.
TEST(ScanCache, KeptReplyTextIsAFreshEncodeByteForByte) {
  TempHome home;
  home.Write(".claude/agents/quotes.md", "---\nname: \"q\" \\ \u00e9\ndescription: tab\there\n---\nline\r\n\x01\x1f end\n");
  home.Write(".claude/agents/bad-utf8.md", std::string("---\nname: b\xff\n---\nhalf \xe2\x82 sequence\n"));
  home.Write(".claude/agents/empty.md", "");
  home.Write(".claude/agents/a.conflict-20240102-030405.md", "copy\n");
  home.Write(".claude/skills/tool/SKILL.md", "---\nname: tool\n---\nuse it\n");
  home.Write(".claude/skills/tool/scripts/run.sh", "#!/bin/sh\n");
  home.Write(".claude/CLAUDE.md", "# memory\n");
  ASSERT_TRUE(MakeDirs(home / ".claude/commands", 0755));
  ASSERT_EQ(::symlink((home / ".claude/agents/quotes.md").c_str(), (home / ".claude/commands/c.md").c_str()), 0);
  ScanCache cache(Aged());
  for (const char* pass : {"cold", "warm"}) {
    SCOPED_TRACE(pass);
    const std::vector<Skill> list = Scan({}, &cache, true, true);
    ASSERT_GE(list.size(), 6u);
    for (const Skill& s : list) {
      ASSERT_NE(s.text, nullptr) << s.path;
      EXPECT_FALSE(s.text->json.empty()) << s.path;
      EXPECT_TRUE(s.content.empty());
    }
    EXPECT_EQ(EncodeSkillList(list), DumpJson(ToJson(list)));
    // With room asked for, the same text after that many spaces, and spare
    // capacity behind it for an envelope's end.
    const std::string roomy = EncodeSkillList(list, 7);
    EXPECT_EQ(roomy, std::string(7, ' ') + DumpJson(ToJson(list)));
    EXPECT_GE(roomy.capacity() - roomy.size(), 64u);
    // Records holding their own texts (no cache) write the same way.
    const std::vector<Skill> own = Scan({});
    EXPECT_EQ(EncodeSkillList(own), DumpJson(ToJson(own)));
    // Apart from the per-scan IDs, the same records as an uncached scan's.
    EXPECT_TRUE(ReplyByPath(EncodeSkillList(list)) == ReplyByPath(DumpJson(ToJson(own))));
  }
  EXPECT_GT(cache.stats().hits, 0u);
  EXPECT_EQ(EncodeSkillList({}), "null");
  EXPECT_EQ(EncodeSkillList({}, 3), "   null");
}

// A kept directory listing is used only while the directory is provably the
// same: every change of its entries is seen, also when the directory's
// modification time is put back, and a change deeper down is seen through
// that directory's own listing or the file's own key.
struct DirCase {
  const char* name;
  std::function<void(const TempHome& home)> change;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

// Runs `fn`, then puts the directory's modification time back as it was.
void KeepingMtime(const std::string& dir, const std::function<void()>& fn) {
  const struct stat before = LinkStat(dir);
  NextTick();
  fn();
  SetMtime(dir, before.st_mtim);
}

std::vector<DirCase> DirCases() {
  return {
      {"nothing changed", [](const TempHome&) {}},
      {"file added, directory time put back",
       [](const TempHome& home) {
         KeepingMtime(home / ".claude/agents/g", [&] { home.Write(".claude/agents/g/new.md", kSecond); });
       }},
      {"file removed, directory time put back",
       [](const TempHome& home) {
         KeepingMtime(home / ".claude/agents/g", [&] { ::unlink((home / ".claude/agents/g/a.md").c_str()); });
       }},
      {"file renamed in place",
       [](const TempHome& home) {
         KeepingMtime(home / ".claude/agents/g", [&] {
           ::rename((home / ".claude/agents/g/a.md").c_str(), (home / ".claude/agents/g/z.md").c_str());
         });
       }},
      {"sub-directory added",
       [](const TempHome& home) {
         NextTick();
         home.Write(".claude/agents/g/new/n.md", kSecond);
       }},
      {"file two levels down rewritten, same size and time",
       [](const TempHome& home) {
         const std::string p = home / ".claude/agents/g/deep/d.md";
         const struct stat before = LinkStat(p);
         NextTick();
         Overwrite(p, kSecond);
         SetMtime(p, before.st_mtim);
       }},
      {"file added two levels down",
       [](const TempHome& home) {
         NextTick();
         home.Write(".claude/agents/g/deep/e.md", kSecond);
       }},
      {"directory replaced by rename",
       [](const TempHome& home) {
         NextTick();
         home.Write(".claude/agents/g2/other.md", kSecond);
         std::filesystem::remove_all(home / ".claude/agents/g");
         ::rename((home / ".claude/agents/g2").c_str(), (home / ".claude/agents/g").c_str());
       }},
      {"directory replaced by a link to another",
       [](const TempHome& home) {
         NextTick();
         home.Write("elsewhere/x.md", kSecond);
         std::filesystem::remove_all(home / ".claude/agents/g");
         ::symlink((home / "elsewhere").c_str(), (home / ".claude/agents/g").c_str());
       }},
      {"folder skill gains a file",
       [](const TempHome& home) {
         NextTick();
         home.Write(".claude/skills/tool/scripts/more.sh", "echo\n");
       }},
      {"folder skill loses its sub-directory",
       [](const TempHome& home) {
         NextTick();
         std::filesystem::remove_all(home / ".claude/skills/tool/scripts");
       }},
  };
}

class DirListingNeverStale : public ::testing::TestWithParam<DirCase> {};

TEST_P(DirListingNeverStale, ChangedDirectoryIsListedAgain) {
  TempHome home;
  home.Write(".claude/agents/g/a.md", kFirst);
  home.Write(".claude/agents/g/b.md", kFirst);
  home.Write(".claude/agents/g/deep/d.md", kFirst);
  home.Write(".claude/agents/g/notes.txt", "not listed\n");
  home.Write(".claude/skills/tool/SKILL.md", "---\nname: tool\n---\n");
  home.Write(".claude/skills/tool/scripts/run.sh", "#!/bin/sh\n");
  ScanCache cache(Aged());
  ScanCache listing(Aged());
  Scan({}, &cache);
  EncodeSkillList(Scan({}, &listing, true, true));
  const auto cold = cache.stats();
  EXPECT_GE(cold.dirs, 2u);

  GetParam().change(home);
  const Json want = ByPath(Scan({}));
  EXPECT_EQ(ByPath(Scan({}, &cache)), want);
  EXPECT_EQ(ReplyByPath(EncodeSkillList(Scan({}, &listing, true, true))), want);
  // And once more, from what the warm scan kept.
  EXPECT_EQ(ByPath(Scan({}, &cache)), want);
  if (std::string(GetParam().name) == "nothing changed") {
    EXPECT_EQ(cache.stats().dir_lists, cold.dir_lists);  // no directory listed again
    EXPECT_GT(cache.stats().dir_hits, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(ScanCache, DirListingNeverStale, ::testing::ValuesIn(DirCases()),
                         [](const ::testing::TestParamInfo<DirCase>& i) {
                           std::string n;
                           for (char ch : std::string(i.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// A listing taken moments after the directory changed is not kept: a second
// change within the same tick would leave its identity as it is.
TEST(ScanCache, FreshDirectoriesAreListedEachTime) {
  TempHome home;
  home.Write(".claude/agents/g/a.md", kFirst);
  ScanCache cache;  // the real clock
  Scan({}, &cache);
  EXPECT_EQ(cache.stats().dirs, 0u);
  home.Write(".claude/agents/g/b.md", kSecond);
  EXPECT_EQ(ByPath(Scan({}, &cache)), ByPath(Scan({})));
}

// Bytes this process has read through read(2) and its kin so far.
int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

TEST(ScanCache, WarmScanOfAnUnchangedTreeReadsNoFile) {
  TempHome home;
  constexpr int kFiles = 12;
  constexpr size_t kSize = 256 * 1024;
  for (int i = 0; i < kFiles; ++i) {
    std::string body = "---\nname: n" + std::to_string(i) + "\n---\n";
    body.resize(kSize, 'x');
    home.Write(".claude/agents/a" + std::to_string(i) + ".md", body);
    home.Write(".claude/skills/s" + std::to_string(i) + "/SKILL.md", body);
  }
  ASSERT_TRUE(MakeDirs(home / ".claude/commands", 0755));
  ASSERT_EQ(::symlink((home / ".claude/agents/a0.md").c_str(), (home / ".claude/commands/c.md").c_str()), 0);
  ScanCache cache(Aged());
  auto cold = Scan({}, &cache);
  ASSERT_EQ(cold.size(), size_t{2 * kFiles});  // the link merges with its target
  const auto after_cold = cache.stats();
  EXPECT_EQ(after_cold.reads, uint64_t{2 * kFiles + 1});
  EXPECT_EQ(after_cold.hits, 0u);
  EXPECT_EQ(after_cold.entries, size_t{2 * kFiles + 1});

  const int64_t read_before = BytesRead();
  auto warm = Scan({}, &cache);
  const int64_t read_after = BytesRead();
  const auto after_warm = cache.stats();
  EXPECT_EQ(after_warm.reads, after_cold.reads);
  EXPECT_EQ(after_warm.hits, uint64_t{2 * kFiles + 1});
  EXPECT_EQ(after_warm.entries, after_cold.entries);
  // Reading one file would cost a quarter of a megabyte.
  if (read_before >= 0) {
    EXPECT_LT(read_after - read_before, int64_t{kSize / 2});
  }
  EXPECT_EQ(ByPath(warm), ByPath(cold));
  // A search of the warm tree works on the kept contents.
  EXPECT_EQ(SearchSkillList("name: n7", warm).size(), 2u);
}

TEST(ScanCache, FreshFilesAreNotKeptAndReadEachTime) {
  TempHome home;
  home.Write(".claude/agents/a.md", kFirst);
  ScanCache cache;  // the real clock: the file was written just now
  Scan({}, &cache);
  Scan({}, &cache);
  const auto st = cache.stats();
  EXPECT_EQ(st.entries, 0u);
  EXPECT_EQ(st.hits, 0u);
  EXPECT_EQ(st.reads, 2u);
}

TEST(ScanCache, RacyWindowIsMeasuredFromTheClock) {
  TempHome home;
  const std::string path = home.Write(".claude/agents/a.md", kFirst);
  const struct stat st = LinkStat(path);
  const int64_t changed = std::max(int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  for (auto [after, kept] : {std::pair{int64_t{500'000'000}, false}, std::pair{int64_t{1'900'000'000}, false},
                             std::pair{int64_t{2'100'000'000}, true}}) {
    ScanCache::Options o;
    o.now_ns = [t = changed + after] { return t; };
    ScanCache cache(o);
    Scan({}, &cache);
    EXPECT_EQ(cache.stats().entries, kept ? 1u : 0u) << "read " << after << " ns after the change";
  }
}

TEST(ScanCache, MemoryIsBoundedAndUnseenPathsAreDropped) {
  TempHome home;
  for (int i = 0; i < 10; ++i) home.Write(".claude/agents/a" + std::to_string(i) + ".md", std::string(4096, 'a' + i));
  ScanCache::Options o = Aged();
  o.max_bytes = 3 * 2 * 4096 + 3 * 1024;  // room for three, each text kept with its JSON
  ScanCache cache(o);
  auto cold = Scan({}, &cache);
  EXPECT_EQ(cache.stats().entries, 3u);
  EXPECT_LE(cache.stats().bytes, o.max_bytes);
  EXPECT_EQ(ByPath(Scan({}, &cache)), ByPath(cold));  // the rest is read again

  ScanCache roomy(Aged());
  Scan({}, &roomy);
  EXPECT_EQ(roomy.stats().entries, 10u);
  std::filesystem::remove_all(home / ".claude/agents");
  EXPECT_TRUE(Scan({}, &roomy).empty());
  EXPECT_EQ(roomy.stats().entries, 0u);
  EXPECT_EQ(roomy.stats().bytes, 0u);
}

TEST(ScanCache, ConcurrentScansAgreeWithAnUncachedOne) {
  TempHome home;
  for (int i = 0; i < 40; ++i) home.Write(".claude/agents/g" + std::to_string(i % 4) + "/a" + std::to_string(i) + ".md",
                                          "---\nname: a" + std::to_string(i) + "\n---\nbody\n");
  const Json want = ByPath(Scan({}));
  ScanCache cache(Aged());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (ByPath(Scan({}, &cache)) != want) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.stats().entries, 40u);
}

}  // namespace
}  // namespace qb::skills
