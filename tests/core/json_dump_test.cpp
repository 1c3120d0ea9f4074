/*
 * Compares DumpJson and AppendJson with the JSON library's own dump, which serves as the
 * reference. Fixed strings cover known edge cases, a sweep covers each byte value, and
 * pseudo-random strings mix whole and broken sequences at varying offsets. Further tests cover
 * numbers, nesting, indented output and appending to existing text. A change to the writer must
 * keep every one of these outputs identical to the library's.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/json.h"

namespace qb {
namespace {

// Indent -1 means compact output, false leaves non-ASCII text unescaped, and replace writes U+FFFD
// for invalid UTF-8 where the default handler would throw.
std::string Library(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Our compact writer must give the library's bytes exactly; the page and the
// peers parse them, and tests compare stored text.
TEST(DumpJson, StringsMatchTheLibraryByteForByte) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x01\x02\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",        // 2-, 3- and 4-byte sequences
      "\xef\xbf\xbd replacement char itself",
      "\xc0\x80 overlong nul",                                // invalid from here on
      "\xe0\x80\x80 overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 above U+10FFFF",
      "\xf5\x80\x80\x80",
      "\x80 lone continuation",
      "truncated at the end \xe2\x82",
      "truncated then ascii \xe2\x82x",
      "\xc3",
      "mixed \xc3\xa9 then \xff then \xc3\xa9",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(DumpJson(Json(s)), Library(Json(s)));
    Json obj = Json::object();
    // The string serves as key and as value, because both have to be escaped.
    obj[s] = s;
    EXPECT_EQ(DumpJson(obj), Library(obj));
  }
}

TEST(DumpJson, EveryByteAloneAndAfterALeadByte) {
  for (int b = 0; b < 256; ++b) {
    // After e2 the byte leaves a three-byte sequence unfinished or broken. Between f0 9f and 80 it
    // completes a valid character only from 0x80 to 0xbf.
    for (const std::string& s : {std::string(1, static_cast<char>(b)), "\xe2" + std::string(1, static_cast<char>(b)),
                                 "\xf0\x9f" + std::string(1, static_cast<char>(b)) + "\x80"}) {
      ASSERT_EQ(DumpJson(Json(s)), Library(Json(s))) << "byte " << b;
    }
  }
}

// Random strings around the eight-byte stride: special bytes at every offset,
// valid and broken sequences split across strides.
TEST(DumpJson, RandomStringsMatchTheLibrary) {
  const std::string pieces[] = {"a", "bcdefgh", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82", "\x80", "\xff", "\xed\xa0\x80"};
  // A fixed seed makes a failure repeatable. It must not be zero, since the xorshift steps below
  // would then stay at zero.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (int n = static_cast<int>(seed % 12); n > 0; --n) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      s += pieces[seed % std::size(pieces)];
    }
    // Steps once more outside the loop: when seed % 12 is 0 the loop does not run, and without
    // this the seed would stay put and all later rounds would test the empty string.
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    Json doc = Json::array({s, Json::object({{s, round}})});
    ASSERT_EQ(DumpJson(doc), Library(doc)) << testing::PrintToString(s);
  }
}

TEST(DumpJson, DocumentsMatchTheLibrary) {
  Json doc = Json::object();
  doc["null"] = nullptr;
  doc["bools"] = Json::array({true, false});
  doc["ints"] = Json::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()});
  doc["unsigned"] = std::numeric_limits<uint64_t>::max();
  // JSON has no form for NaN or infinity; the library writes null for them, and the writer must do
  // the same.
  doc["floats"] = Json::array({1.5, -0.0, 1e300, 0.1, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()});
  doc["empty"] = Json::array({Json::object(), Json::array(), ""});
  doc["nested"] = Json::parse(R"({"b":{"a":[1,{"z":[]}]},"a":"x"})");  // keys keep their order
  EXPECT_EQ(DumpJson(doc), Library(doc));
  EXPECT_EQ(DumpJson(Json(Json::value_t::discarded)), Library(Json(Json::value_t::discarded)));
}

TEST(DumpJson, PrettyOutputIsTheLibrarys) {
  Json doc = Json::parse(R"({"b":[1,2],"a":{"c":"\u00e9"}})");
  EXPECT_EQ(DumpJson(doc, 2), doc.dump(2));
  EXPECT_EQ(DumpJson(doc), R"({"b":[1,2],"a":{"c":"é"}})");
}

TEST(AppendJson, AppendsAfterTheTextAlreadyThereWithRoomLeft) {
  Json doc = Json::parse(R"({"id":7,"content":"line\nline","bad":"\u00e9"})");
  doc["raw"] = std::string("\xff");
  std::string script = "resolve(";
  AppendJson(script, doc, 1);
  EXPECT_EQ(script, "resolve(" + Library(doc));
  // The last argument asks for spare capacity, so one more character, such as a closing
  // parenthesis, can be added without a new allocation.
  EXPECT_GE(script.capacity(), script.size() + 1);
}

}  // namespace
}  // namespace qb
