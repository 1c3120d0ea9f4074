/*
 * Checks a store of limited size that keeps file bytes by path together with the hash recorded for
 * them, and gives that hash back when the same bytes turn up again. Put fills it, HashIfSame and
 * Hash ask with bytes in memory, and Match asks with a file on disk. The recorded hashes are plain
 * words, not real digests, so getting one back shows that it came from the store.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/temp_home.h"
#include "sync/recorded_content.h"
#include "sync/state.h"

namespace qb::sync {
namespace {

// The smallest size that is kept: one byte less is refused, as the budget test shows.
constexpr size_t kBig = RecordedContent::kMinSize;

std::string Bytes(size_t n, char c) { return std::string(n, c); }

TEST(RecordedContent, AnswersOnlyForTheSameBytesOfTheSamePath) {
  RecordedContent rc(4 * kBig);
  const std::string v1 = Bytes(kBig, 'a');
  rc.Put("p", "recorded-hash", v1);
  std::string flipped = v1;
  // The length stays the same, so only a comparison of the contents can tell the two apart.
  flipped[kBig / 2] = 'b';
  struct Case {
    const char* name;
    std::string path;
    std::string bytes;
    bool known;
  } cases[] = {
      {"same bytes", "p", v1, true},
      {"one byte differs", "p", flipped, false},
      {"one byte longer", "p", v1 + "a", false},
      {"one byte shorter", "p", v1.substr(1), false},
      {"another path", "q", v1, false},
  };
  for (const auto& c : cases) {
    auto h = rc.HashIfSame(c.path, c.bytes);
    EXPECT_EQ(h.has_value(), c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(*h, "recorded-hash") << c.name;
    }
    // Hash falls back to hashing whatever is not known.
    EXPECT_EQ(rc.Hash(c.path, c.bytes), c.known ? "recorded-hash" : HashBytes(c.bytes)) << c.name;
  }
}

TEST(RecordedContent, KeepsNewestWithinBudgetAndSkipsSmallOrHugeFiles) {
  RecordedContent rc(3 * kBig);
  rc.Put("small", "h", Bytes(kBig - 1, 's'));
  EXPECT_EQ(rc.Bytes(), 0u);
  EXPECT_FALSE(rc.HashIfSame("small", Bytes(kBig - 1, 's')));
  // One byte more than the whole budget, so it could not fit even in an empty store.
  rc.Put("huge", "h", Bytes(3 * kBig + 1, 'h'));
  EXPECT_EQ(rc.Bytes(), 0u);

  rc.Put("a", "ha", Bytes(kBig, 'a'));
  rc.Put("b", "hb", Bytes(kBig, 'b'));
  rc.Put("c", "hc", Bytes(kBig, 'c'));
  EXPECT_EQ(rc.Bytes(), 3 * kBig);
  rc.Put("d", "hd", Bytes(kBig, 'd'));  // the oldest goes
  EXPECT_EQ(rc.Bytes(), 3 * kBig);
  EXPECT_FALSE(rc.HashIfSame("a", Bytes(kBig, 'a')));
  EXPECT_EQ(rc.HashIfSame("d", Bytes(kBig, 'd')), "hd");

  // A path's new bytes replace its old ones; bytes too small to keep drop them.
  rc.Put("b", "hb2", Bytes(2 * kBig, 'B'));
  EXPECT_FALSE(rc.HashIfSame("b", Bytes(kBig, 'b')));
  EXPECT_EQ(rc.HashIfSame("b", Bytes(2 * kBig, 'B')), "hb2");
  EXPECT_LE(rc.Bytes(), 3 * kBig);
  rc.Put("b", "tiny", "x");
  EXPECT_FALSE(rc.HashIfSame("b", Bytes(2 * kBig, 'B')));
}

// The file on disk is compared in pieces: only the very bytes kept match,
// whatever piece a difference falls in.
TEST(RecordedContent, MatchReadsTheFileAgainstTheKeptBytes) {
  qb::testing::TempHome home;
  const size_t n = 3 * 64 * 1024 + 5;  // pieces and a part of one
  std::string kept(n, '\0');
  for (size_t i = 0; i < n; ++i) kept[i] = static_cast<char>(i * 131 + 7);
  RecordedContent rc(4 * n);
  rc.Put("p", "hp", kept);
  auto flip = [&](size_t at) {
    std::string t = kept;
    // Flipping the lowest bit changes the byte whatever its value was.
    t[at] = static_cast<char>(t[at] ^ 1);
    return t;
  };
  struct Case {
    const char* name;
    std::string on_disk;
    bool known;
  } cases[] = {
      {"the same bytes", kept, true},
      {"first byte differs", flip(0), false},
      {"a byte in the third piece differs", flip(2 * 64 * 1024 + 9), false},
      {"last byte differs", flip(n - 1), false},
      {"one byte more", kept + "x", false},
      {"one byte less", kept.substr(0, n - 1), false},
  };
  for (const auto& c : cases) {
    const std::string f = home.Write("f", c.on_disk);
    auto k = rc.Match("p", f);
    // ASSERT, because k is dereferenced below when a match is expected.
    ASSERT_EQ(k.has_value(), c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(k->hash, "hp");
      EXPECT_TRUE(*k->bytes == kept);
    }
    EXPECT_FALSE(rc.Match("other", f)) << c.name;
  }
  EXPECT_FALSE(rc.Match("p", home / "missing"));
  EXPECT_FALSE(rc.Match("p", home.path()));  // a directory
}

}  // namespace
}  // namespace qb::sync
