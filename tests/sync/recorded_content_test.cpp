#include <gtest/gtest.h>

#include <string>

#include "sync/recorded_content.h"
#include "sync/state.h"

namespace qb::sync {
namespace {

constexpr size_t kBig = RecordedContent::kMinSize;

std::string Bytes(size_t n, char c) { return std::string(n, c); }

TEST(RecordedContent, AnswersOnlyForTheSameBytesOfTheSamePath) {
  RecordedContent rc(4 * kBig);
  const std::string v1 = Bytes(kBig, 'a');
  rc.Put("p", "recorded-hash", v1);
  std::string flipped = v1;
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

}  // namespace
}  // namespace qb::sync
