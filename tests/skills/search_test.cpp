#include "skills/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/json.h"
#include "skills/scanner.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

Skill Rec(std::string path, std::string content) {
  Skill s;
  s.path = std::move(path);
  s.name = "n";
  s.tool = "claude-code";
  s.content = std::move(content);
  return s;
}

std::vector<SearchResult> One(std::string content, std::string_view query, std::string path = "/h/a.md") {
  return SearchSkillList(query, {Rec(std::move(path), std::move(content))});
}

void SetMtime(const std::string& path, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(Search, CasePreservingMatchAndTrimmedLine) {
  auto r = One("# Title\n\n  Do a code review now.  \nmore", "Review");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].line, 3);
  EXPECT_EQ(r[0].match, "review");
  EXPECT_EQ(r[0].content, "Do a code review now.");
  EXPECT_EQ(r[0].path, "/h/a.md");
  EXPECT_EQ(r[0].name, "n");
  EXPECT_EQ(r[0].tool, "claude-code");
  EXPECT_EQ(DumpJson(ToJson(r[0])),
            R"({"path":"/h/a.md","name":"n","tool":"claude-code","line":3,"content":"Do a code review now.","match":"review"})");
}

TEST(Search, SnippetsOfLongLines) {
  std::string line(300, 'a');
  line.replace(10, 6, "NEEDLE");
  auto r = One("x\n" + line + "\n", "needle");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].line, 2);
  EXPECT_EQ(r[0].content, line.substr(0, 10 + 6 + 40));
  EXPECT_EQ(r[0].match, "NEEDLE");

  std::string late(300, 'b');
  late.replace(250, 10, "Needle1234");
  r = One(late, "NEEDLE1234");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].content, late.substr(210));
  EXPECT_EQ(r[0].match, "Needle1234");
  r = One(late, "needle");  // a shorter match: 40 bytes past its end
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].content, late.substr(210, 40 + 6 + 40));

  std::string exact(200, 'c');  // 200 bytes is not long: the whole line
  exact.replace(100, 1, "Z");
  r = One(exact, "z");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].content, exact);
}

TEST(Search, FirstMatchPerLineLineNumbersAndLastLine) {
  auto r = One("ab ab ab\nnone\n\nAB\nlast ab", "ab");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].line, 1);
  EXPECT_EQ(r[1].line, 4);
  EXPECT_EQ(r[1].match, "AB");
  EXPECT_EQ(r[2].line, 5);
  EXPECT_EQ(r[2].content, "last ab");
}

TEST(Search, CrlfLinesLoseTheirCarriageReturn) {
  auto r = One("one\r\ntwo abc\r\nthree", "abc");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].line, 2);
  EXPECT_EQ(r[0].content, "two abc");
  EXPECT_TRUE(One("abc\r\n", "abc\r").empty());
  EXPECT_TRUE(One("abc\r\nabc", "c\na").empty());
  auto mid = One("a\rb\n", "a\rb");  // a CR inside a line stays
  ASSERT_EQ(mid.size(), 1u);
}

TEST(Search, UnicodeLettersFoldAndAsciiFastPathAgree) {
  auto r = One("Über Émile\n", "éMILE");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].match, "Émile");
  EXPECT_EQ(r[0].content, "Über Émile");
  // The same text in files with and without non-ASCII bytes.
  std::string body = "first\nSecond Needle here\n  needle  \n";
  auto ascii = One(body, "NEEDLE");
  auto mixed = One("é\n" + body, "NEEDLE");
  ASSERT_EQ(ascii.size(), 2u);
  ASSERT_EQ(mixed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ascii[i].line + 1, mixed[i].line);
    EXPECT_EQ(ascii[i].content, mixed[i].content);
    EXPECT_EQ(ascii[i].match, mixed[i].match);
  }
  EXPECT_TRUE(One("plain ascii\n", "ü").empty());
}

// The ASCII path finds matches by the query's rarest byte in either case; the
// line-by-line path (taken for any file with a non-ASCII byte) lowers each
// line. On random text over a small alphabet both must report the same, for
// texts long enough that the byte scan's wide steps and its tail both meet
// hits, and for a text kept by a scan, which says itself whether it is ASCII.
// Long queries, taken from the text with their letters' case flipped, reach
// past the 16 starts the byte scan tests at once.
TEST(Search, AsciiFinderAgreesWithLineByLineOnRandomText) {
  const std::string alphabet = "aAbBqQ- \n\r";
  uint64_t seed = 12345;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string body, query;
    for (size_t n = next() % 300; n > 0; --n) body += alphabet[next() % alphabet.size()];
    if (round % 3 != 2 || body.empty()) {
      for (size_t n = 1 + next() % 4; n > 0; --n) query += alphabet[next() % (alphabet.size() - 2)];
    } else {
      const size_t at = next() % body.size();
      for (char c : body.substr(at, 1 + next() % 40)) {
        if (c == '\n' || c == '\r') continue;
        query += next() % 2 && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      }
      if (query.empty()) query = "q";
    }
    auto ascii = One(body, query);
    auto mixed = One("\xc3\xa9\n" + body, query);
    Skill kept = Rec("/h/a.md", "");
    auto text = std::make_shared<FileText>();
    text->content = body;
    text->ascii = true;
    kept.text = std::move(text);
    ASSERT_EQ(ToJson(SearchSkillList(query, {kept})), ToJson(ascii)) << ::testing::PrintToString(body) << " / " << query;
    ASSERT_EQ(ascii.size(), mixed.size()) << ::testing::PrintToString(body) << " / " << query;
    for (size_t i = 0; i < ascii.size(); ++i) {
      ASSERT_EQ(ascii[i].line + 1, mixed[i].line) << ::testing::PrintToString(body) << " / " << query;
      ASSERT_EQ(ascii[i].match, mixed[i].match);
      ASSERT_EQ(ascii[i].content, mixed[i].content);
    }
  }
}

// A file with non-ASCII text is passed over when the finder meets an ASCII
// query nowhere in it; a rune that lowers to an ASCII letter must not be
// lost that way.
TEST(Search, RunesThatLowerToAsciiLettersStillMatch) {
  struct Case {
    const char* name;
    std::string content;
    const char* query;
    size_t hits;
  };
  const Case cases[] = {
      {"kelvin sign", "\xc3\xa9\n5 \xe2\x84\xaa" "elvin\n", "kelvin", 1},
      {"kelvin sign, upper query", "\xc3\xa9\n5 \xe2\x84\xaa" "elvin\n", "KELVIN", 1},
      {"plain letters beside non-ASCII", "\xc3\xa9\nKelvin\n", "kelvin", 1},
      {"absent", "\xc3\xa9\nCelsius\n", "kelvin", 0},
  };
  for (const Case& c : cases) {
    auto r = One(c.content, c.query);
    ASSERT_EQ(r.size(), c.hits) << c.name;
    if (c.hits) {
      EXPECT_EQ(r[0].line, 2) << c.name;
    }
  }
}

TEST(Search, BinaryContentIsNotSearched) {
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    bool binary;
  };
  std::string cut = std::string(511, 'a') + "\xc3\xa9";  // é split by the 512-byte probe
  std::string late = std::string(600, 'a') + "\xff";     // invalid, but past the probe
  const Case cases[] = {
      {"empty", "/a.md", "", true},
      {"zero byte", "/a.md", std::string("ab\0cd", 5), true},
      {"invalid utf-8", "/a.md", "ab\xff", true},
      {"cut character", "/a.md", cut, true},
      {"invalid after probe", "/a.md", late, false},
      {"short multi-byte", "/a.md", "\xc3\xa9t\xc3\xa9", false},
      {"truncated at end", "/a.md", "abc\xc3", true},
      {"surrogate", "/a.md", "\xed\xa0\x80", true},
      {"png", "/x/Image.PNG", "text", true},
      {"woff2", "/x/f.woff2", "text", true},
      {"plain", "/x/notes.md", "text", false},
      {"dot file", "/x/.svg", "text", true},
      {"no ext", "/x/svg", "text", false},
      {"non-ascii ext", "/x/f.\xc3\xa9", "text", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBinaryContent(c.path, c.content), c.binary) << c.name;
    // A kept text that says it is ASCII is judged the same, without looking
    // at its bytes for UTF-8.
    if (std::all_of(c.content.begin(), c.content.end(), [](char ch) { return (ch & 0x80) == 0; })) {
      Skill kept = Rec(c.path, "");
      auto text = std::make_shared<FileText>();
      text->content = c.content;
      text->ascii = true;
      kept.text = std::move(text);
      EXPECT_EQ(SearchSkillList("t", {kept}).empty(), c.binary || c.content.find('t') == std::string::npos) << c.name;
    }
  }
  EXPECT_TRUE(One(std::string("needle\0", 7), "needle").empty());
  EXPECT_EQ(One(late + "\nneedle", "needle").size(), 1u);
}

TEST(Search, LineTooLongForTheBufferStopsTheFile) {
  std::string fits(262143, 'x');  // with its "\n", exactly the 256 KiB buffer
  auto r = One("needle\n" + fits + "\nneedle\n", "needle");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].line, 3);

  std::string too_long(262144, 'x');
  r = One("needle\n" + too_long + "\nneedle\n", "needle");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].line, 1);
  r = One("needle\n" + too_long, "needle");  // also as the last line
  ASSERT_EQ(r.size(), 1u);
  r = One("x" + too_long + "needle\nneedle", "needle");  // the match on the long line itself
  EXPECT_TRUE(r.empty());
  // Non-ASCII content takes the line-by-line path: same rule.
  r = One("é needle\n" + too_long + "\nneedle\n", "needle");
  ASSERT_EQ(r.size(), 1u);
}

TEST(Search, EmptyQueryAndNoResults) {
  EXPECT_TRUE(One("anything", "").empty());
  EXPECT_TRUE(One("abc", "x").empty());
  EXPECT_TRUE(One("abc\ndef", "c\nd").empty());
  EXPECT_TRUE(ToJson(std::vector<SearchResult>{}).is_null());
  TempHome home;
  EXPECT_TRUE(SearchFiles("", {home / "missing"}).empty());
}

TEST(Search, QueryIsNotTrimmed) {
  EXPECT_TRUE(One("ab", " ab").empty());
  EXPECT_EQ(One("x ab", " ab").size(), 1u);
}

// Large lists are searched on several threads: the results must be exactly
// those of searching file after file, the cap cutting them in list order.
TEST(Search, LargeListsGiveTheSequentialResults) {
  struct Case {
    const char* name;
    std::vector<int> holders;  // indexes of the files holding the needle
    int lines_each;            // matching lines per holder
  };
  const Case cases[] = {
      {"cap reached in the first files", {0, 1, 2, 5, 7, 40, 63}, 30},
      {"only the last file", {63}, 3},
      {"spread, under the cap", {3, 17, 31, 50}, 10},
      {"nowhere", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Skill> list;
    std::string filler;
    for (int k = 0; k < 1600; ++k) filler += "plain words of a line that matches nothing\n";  // ~70 KB
    for (int i = 0; i < 64; ++i) {
      std::string body = filler;
      if (std::find(c.holders.begin(), c.holders.end(), i) != c.holders.end())
        for (int l = 0; l < c.lines_each; ++l) body += "  line " + std::to_string(l) + " has the NeEdLe in it\n";
      if (i % 9 == 0) body += "na\xc3\xafve caf\xc3\xa9\n";  // some files take the Unicode path
      list.push_back(Rec("/h/f" + std::to_string(i) + ".md", body));
    }
    std::vector<SearchResult> want;
    for (const Skill& s : list)
      for (SearchResult& r : SearchSkillList("needle", {s}))
        if (want.size() < kMaxSearchResults) want.push_back(std::move(r));
    auto got = SearchSkillList("needle", list);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, want[i].path) << i;
      EXPECT_EQ(got[i].line, want[i].line) << i;
      EXPECT_EQ(got[i].content, want[i].content) << i;
      EXPECT_EQ(got[i].match, "NeEdLe") << i;
    }
  }
}

TEST(SearchFiles, HundredCapNewestFilesFirstInLineOrder) {
  TempHome home;
  std::string newer, older;
  for (int i = 0; i < 60; ++i) newer += "hit " + std::to_string(i) + "\n";
  for (int i = 0; i < 90; ++i) older += "hit " + std::to_string(i) + "\nmiss\n";
  std::string a = home.Write(".claude/agents/newer.md", newer);
  std::string b = home.Write(".claude/agents/older.md", older);
  SetMtime(a, 2000);
  SetMtime(b, 1000);
  auto r = SearchFiles("HIT", {});
  ASSERT_EQ(r.size(), 100u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(r[i].path, a);
    EXPECT_EQ(r[i].line, i + 1);
  }
  for (int i = 60; i < 100; ++i) {
    EXPECT_EQ(r[i].path, b);
    EXPECT_EQ(r[i].line, 2 * (i - 60) + 1);
    EXPECT_EQ(r[i].name, "older");
  }
  // The list variant over the same scan gives the same results.
  auto again = SearchSkillList("HIT", Scan({}));
  ASSERT_EQ(again.size(), 100u);
  EXPECT_EQ(DumpJson(ToJson(again)), DumpJson(ToJson(r)));
}

TEST(SearchFiles, EmptyFileAndExtraDirs) {
  TempHome home;
  home.Write(".claude/agents/empty.md", "");
  std::string extra = home.Write("proj/AGENTS.md", "Use the Needle.\n");
  EXPECT_TRUE(SearchFiles("needle", {}).empty());
  auto r = SearchFiles("needle", {home / "proj"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, extra);
  EXPECT_EQ(r[0].tool, "codex");
  EXPECT_EQ(r[0].name, "AGENTS");
}

}  // namespace
}  // namespace qb::skills
