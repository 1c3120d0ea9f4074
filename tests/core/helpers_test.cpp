// The small shared helpers of core: hex, UTF-8, whole-file reads, lists,
// web addresses, the owning descriptor and the JSON record reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bounded_read.h"
#include "core/fd_io.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/rfc3339.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "support/temp_home.h"

namespace qb {
namespace {

TEST(Hex, EncodeDecodeRoundTrip) {
  struct Case { std::string bytes; const char* hex; };
  // The explicit length 5 keeps the leading zero byte, where a plain C string would end.
  const Case cases[] = {
      {"", ""},
      {std::string("\x00\x01\x7f\x80\xff", 5), "00017f80ff"},
      {"Quill", "5175696c6c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.hex);
    EXPECT_EQ(HexDecode(c.hex), c.bytes) << c.hex;
  }
  EXPECT_EQ(HexDecode("ABcd"), std::string("\xab\xcd", 2));  // either case reads
}

TEST(Hex, DecodeRefusesOddLengthAndNonDigits) {
  // "0x" and " 0" have even length, so they show that neither a prefix nor a space is skipped. The
  // result is nullopt, distinct from the empty string that "" decodes to.
  for (const char* bad : {"0", "abc", "0g", "zz", " 0", "0x"}) EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
}

// AppendHex adds two digits to what the string already holds, lower case unless asked otherwise.
// HexValue takes both cases and answers -1 for a character that is no hex digit.
TEST(Hex, AppendAndValue) {
  std::string s;
  AppendHex(s, 0x3c);
  AppendHex(s, 0xaf, /*upper=*/true);
  EXPECT_EQ(s, "3cAF");
  EXPECT_EQ(HexValue('7'), 7);
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
}

// Unlike HexDecode, PercentDecode never refuses these inputs: an incomplete or malformed escape
// stays as it is, so "100%" and "%zz%4" come back unchanged. A "+" turns into a space only when
// the flag asks for it.
TEST(Hex, PercentDecode) {
  struct Case { const char* in; bool plus; const char* out; };
  const Case cases[] = {
      {"a%20b", false, "a b"},      {"%2Fx%2f", false, "/x/"}, {"a+b", false, "a+b"},
      {"a+b", true, "a b"},         {"100%", false, "100%"},   {"%zz%4", false, "%zz%4"},
      {"%C3%A9", false, "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(Utf8, Validity) {
  struct Case { std::string s; bool valid; };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9t\xc3\xa9", true},          // é
      {"\xe2\x82\xac", true},               // €
      {"\xf0\x9f\x98\x80", true},           // emoji
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xe0\x80\xaf", false},              // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},          // overlong, four bytes
      {"\xed\xa0\x80", false},              // surrogate
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\xf5\x80\x80\x80", false},          // no such lead byte
      {"\xe2\x82", false},                  // cut short at the end
      {"a\x80", false},                     // lone continuation
      {"\xc3(", false},                     // lead without continuation
  };
  // A failing case is printed as hex, since the broken bytes themselves would not show readably in
  // the message.
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.valid) << HexEncode(c.s);
}

// The returned width tells the caller how far to advance, and 0 marks an invalid sequence. For e2
// 82 ac the payload bits are 0x2, 0x02 and 0x2c, so the rune is 0x2000 + 0x80 + 0x2c = 0x20ac with
// width 3.
TEST(Utf8, DecodeGivesRuneAndWidth) {
  struct Case { std::string s; size_t width; uint32_t cp; };
  const Case cases[] = {
      {"A", 1, 'A'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.s, 0, cp), c.width) << HexEncode(c.s);
    // With width 0 there is no rune to compare, so the test makes no demand on cp.
    if (c.width) {
      EXPECT_EQ(cp, c.cp) << HexEncode(c.s);
    }
  }
}

// Each piece loses its surrounding spaces and empty pieces are dropped: "a, b,,c " splits into
// "a", " b", "" and "c ", which leaves a, b and c. A list of only commas and spaces is therefore
// empty.
TEST(Strings, SplitList) {
  struct Case { const char* in; std::vector<std::string> out; };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a, b,,c ", {"a", "b", "c"}},
      {" , ,", {}},
      {"/ip4/1.2.3.4/tcp/1 ,/ip6/::1/udp/2/quic-v1", {"/ip4/1.2.3.4/tcp/1", "/ip6/::1/udp/2/quic-v1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.in), c.out) << c.in;
  EXPECT_EQ(SplitList("x; y", ';'), (std::vector<std::string>{"x", "y"}));
}

TEST(Strings, IsWebAddress) {
  struct Case { const char* url; bool web; };
  const Case cases[] = {
      {"http://example.org", true}, {"https://example.org/x", true}, {"HTTPS://EXAMPLE.ORG", true},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"ftp://x", false},
      {"http:/x", false},            {"", false},                     {" https://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.web) << c.url;
}

// F_GETFD changes nothing and fails on a closed descriptor. The answer holds only while nothing
// else has reopened the same number, so check right after the close.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership passes from a to b to c. At the end of the block only c still holds the
    // descriptor, so it is closed once, and the check after the block sees it gone.
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd d(raw);
  // release hands the number back without closing it; from here the test owns it until e takes it
  // over.
  const int kept = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(IsOpen(kept));
  UniqueFd e(kept);
  EXPECT_EQ(e.Close(), 0);
  EXPECT_FALSE(IsOpen(kept));
  EXPECT_EQ(e.Close(), 0);  // nothing held: nothing to close
}

TEST(FileRead, WholeFileAndErrors) {
  testing::TempHome home;
  // The same file is rewritten with 0, 5 and then 200000 bytes, so the readers meet an empty file,
  // a small one and one that needs several reads.
  const std::string big(200000, 'x');  // past one read buffer
  for (const std::string& content : {std::string(), std::string("short"), big}) {
    const std::string p = home.Write("f.txt", content);
    EXPECT_EQ(ReadFile(p).value(), content);
    auto u = ReadUserFile(p);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->data, content);
  }
  EXPECT_EQ(ReadFile(home / "missing").error(), "open " + (home / "missing") + ": no such file or directory");
  // Opening a directory for reading succeeds and the read fails, so the message begins with "read"
  // where a missing file gives "open".
  EXPECT_EQ(ReadFile(home.path()).error(), "read " + home.path() + ": is a directory");
  const std::string p = home.Write("g.txt", "0123456789");
  // The bound is inclusive: ten bytes fail under a limit of 9 and pass under 10.
  EXPECT_EQ(ReadUserFile(p, {.max_bytes = 9}).error(), "file too large: " + p + " (over 9 bytes)");
  EXPECT_EQ(ReadUserFile(p, {.max_bytes = 10})->data, "0123456789");
}

TEST(FileRead, ReadToEndAppendsAndStopsPastLimit) {
  testing::TempHome home;
  const std::string p = home.Write("h.txt", std::string(100000, 'y'));
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out = "head:";
  ASSERT_TRUE(ReadToEnd(fd.get(), out, p));
  EXPECT_EQ(out, "head:" + std::string(100000, 'y'));

  // A fresh descriptor is needed because the first one already stands at the end of the file.
  UniqueFd again(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::string capped;
  // Passing the limit is not an error here. The reader returns success with more than 10 bytes,
  // and the caller must compare the size with its own limit to detect an oversized file.
  ASSERT_TRUE(ReadToEnd(again.get(), capped, p, /*size_hint=*/10, /*limit=*/10));
  EXPECT_GT(capped.size(), 10u);  // enough to tell "too large"
  EXPECT_LT(capped.size(), 100000u);
}

TEST(JsonReader, StrictTypedReads) {
  // "big" is 2^64 - 1, a valid JSON number but beyond int64, so Int must refuse it instead of
  // wrapping to -1.
  const Json j = ParseJson(R"({"s":"x","n":7,"b":true,"null":null,"big":18446744073709551615})");
  std::string s = "keep";
  std::optional<std::string> o;
  // The starting values differ from those in the document, so a field that is skipped can be told
  // from one that is read: absent must still be 5.
  int64_t n = -1, absent = 5;
  bool b = false;
  JsonReader r(j);
  r.Str("s", s);
  r.OptStr("s", o);
  r.Int("n", n);
  r.Int("absent", absent);
  r.Bool("b", b);
  r.Str("null", s);  // null leaves the field
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(o, "x");
  EXPECT_EQ(n, 7);
  EXPECT_EQ(absent, 5);
  EXPECT_TRUE(b);

  struct Case { const char* key; const char* type; };
  // Each pair asks for a key under a type it does not have. An integer out of range gives the same
  // message as a wrong type.
  const Case mismatches[] = {{"n", "string"}, {"s", "int64"}, {"big", "int64"}, {"s", "bool"}};
  for (const auto& c : mismatches) {
    JsonReader m(j);
    std::string str;
    int64_t i = 0;
    bool flag = false;
    if (std::string(c.type) == "string") m.Str(c.key, str);
    if (std::string(c.type) == "int64") m.Int(c.key, i);
    if (std::string(c.type) == "bool") m.Bool(c.key, flag);
    // Reads can be chained without a check after each one, because the first failure is kept to
    // the end.
    m.Str("s", str);  // a later good read keeps the first error
    EXPECT_EQ(m.error(), std::string("json: cannot unmarshal into field \"") + c.key + "\" of type " + c.type);
  }
}

TEST(Rfc3339, ParseUnderEachRuleSet) {
  // The server rules accept a space where the offset's "+" belongs and refuse more than nine
  // fraction digits; the default rules do the reverse on both points.
  const Rfc3339Rules server{.space_means_plus = true, .max_fraction_digits = 9};
  struct Case {
    const char* text;
    std::optional<int64_t> sec;  // the same under both rule sets unless noted
    int32_t nsec = 0;
    bool server_differs = false;
  };
  // Offsets are subtracted to reach UTC: 10:30:05+01:00 and 08:00:05-01:30 are both 09:30:05Z. A
  // fraction is scaled to nanoseconds, so ".25" gives 250000000. February 29 passes in 2024 but
  // not in 2025.
  const Case cases[] = {
      {"2025-03-14T09:30:05Z", 1741944605},
      {"2025-03-14t09:30:05.25z", 1741944605, 250000000},
      {"2025-03-14T10:30:05+01:00", 1741944605},
      {"2025-03-14T08:00:05-01:30", 1741944605},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-14T24:00:00Z", std::nullopt},
      {"2025-03-14 09:30:05Z", std::nullopt},
      {"2025-03-14T09:30:05", std::nullopt},
      {"2025-03-14T09:30:05.Z", std::nullopt},
      {"2025-03-14T09:30:05Zjunk", std::nullopt},
      {"2025-03-14T09:30:05+0100", std::nullopt},
      // Ten fraction digits: read (the tenth dropped), but not by the server.
      {"2025-03-14T09:30:05.1234567891Z", 1741944605, 123456789, true},
      // A query string's "+" decoded to a space: only the server reads it.
      {"2025-03-14T10:30:05 01:00", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    auto got = ParseRfc3339(c.text);
    EXPECT_EQ(got.has_value(), c.sec.has_value()) << c.text;
    if (got && c.sec) {
      EXPECT_EQ(got->unix_sec, *c.sec) << c.text;
      EXPECT_EQ(got->nsec, c.nsec) << c.text;
    }
    auto srv = ParseRfc3339(c.text, server);
    // server_differs flips the expected outcome: a text the default rules read must fail here, and
    // one they refuse must parse.
    EXPECT_EQ(srv.has_value(), c.server_differs ? !c.sec.has_value() : c.sec.has_value()) << c.text;
  }
  // The loop compares only whether the server rules parse, so the value is checked here: the space
  // counts as "+", and 10:30:05 less one hour gives 09:30:05Z.
  EXPECT_EQ(ParseRfc3339("2025-03-14T10:30:05 01:00", server)->unix_sec, 1741944605);
}

// Times before 1970 must round down to the earlier day: -1 is the last second of 1969, not a
// negative time on January 1. The text carries no zone suffix.
TEST(Rfc3339, FormatUtcSeconds) {
  struct Case { int64_t sec; const char* text; };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00"},
      {1741944605, "2025-03-14T09:30:05"},
      {-1, "1969-12-31T23:59:59"},
      {-62135596800, "0001-01-01T00:00:00"},
      {1709164800, "2024-02-29T00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUtcSeconds(c.sec), c.text) << c.sec;
}

}  // namespace
}  // namespace qb
