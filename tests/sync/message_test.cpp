#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

#include "core/json.h"
#include "sync/base64.h"
#include "sync/message.h"

namespace qb::sync {
namespace {

TEST(Message, ExactCompactTextForEveryType) {
  const VersionVector v = {{"12D3KooWB", 2}, {"12D3KooWA", 1}};
  struct Case {
    std::string encoded;
    std::string want;
  } cases[] = {
      {EncodeMessage(kFileAnnounce, FileAnnouncePayload{"~/.claude/agents/a.md", "ab12", v, 1700000000, 42}),
       R"({"type":"file-announce","payload":{"path":"~/.claude/agents/a.md","hash":"ab12","versions":{"12D3KooWA":1,"12D3KooWB":2},"modified":1700000000,"size":42}})"},
      {EncodeMessage(kFileRequest, FileRequestPayload{"~/.claude.json"}),
       R"({"type":"file-request","payload":{"path":"~/.claude.json"}})"},
      {EncodeMessage(kFileData, FileDataPayload{"~/x", "aGk=", "ff", {}, 5, 2}),
       R"({"type":"file-data","payload":{"path":"~/x","content":"aGk=","hash":"ff","versions":{},"modified":5,"size":2}})"},
      {EncodeMessage(kFileDelete, FileDeletePayload{"~/x", {{"P", 3}}, 99}),
       R"({"type":"file-delete","payload":{"path":"~/x","versions":{"P":3},"deletedAt":99}})"},
      {EncodeMessage(kSyncRequest, SyncRequestPayload{}), R"({"type":"sync-request","payload":{}})"},
      {EncodeMessage(kSyncStateType,
                     SyncStatePayload{{{"~/b", FileVersion{"h", 1, 2, {{"P", 1}}, true, 7}},
                                       {"~/a", FileVersion{"g", 3, 4, {}, false, 0}}}}),
       R"({"type":"sync-state","payload":{"files":{"~/a":{"hash":"g","modified":3,"size":4,"versions":{}},"~/b":{"hash":"h","modified":1,"size":2,"versions":{"P":1},"deleted":true,"deletedAt":7}}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.want);
}

TEST(Message, RoundTrips) {
  FileDataPayload data{"~/.cursor/rules/r.mdc", Base64Encode("bytes\n\0\xff"), "h", {{"A", 18446744073709551615u}}, -5, 9};
  auto m = DecodeMessage(EncodeMessage(kFileData, data));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->type, kFileData);
  FileDataPayload back;
  ASSERT_TRUE(UnmarshalPayload(*m, &back));
  EXPECT_EQ(back.path, data.path);
  EXPECT_EQ(back.content, data.content);
  EXPECT_EQ(back.versions, data.versions);
  EXPECT_EQ(back.modified, -5);
  EXPECT_EQ(back.size, 9);

  SyncStatePayload st{{{"~/a", FileVersion{"h", 1, 2, {{"P", 1}}, true, 7}}}};
  auto ms = DecodeMessage(EncodeMessage(kSyncStateType, st));
  SyncStatePayload st_back;
  ASSERT_TRUE(ms && UnmarshalPayload(*ms, &st_back));
  EXPECT_TRUE(st_back.files["~/a"].deleted);
  EXPECT_EQ(st_back.files["~/a"].deleted_at, 7);

  FileDeletePayload del{"~/d", {{"Q", 4}}, 123};
  auto md = DecodeMessage(EncodeMessage(kFileDelete, del));
  FileDeletePayload del_back;
  ASSERT_TRUE(md && UnmarshalPayload(*md, &del_back));
  EXPECT_EQ(del_back.deleted_at, 123);
  EXPECT_EQ(del_back.versions, del.versions);
}

TEST(Message, EnvelopeErrorsAndTolerance) {
  struct Case {
    std::string in;
    bool ok;
    std::string type;
  } cases[] = {
      {"", false, ""},
      {"{", false, ""},
      {"[]", false, ""},
      {"\"file-data\"", false, ""},
      {R"({"type": 7, "payload": {}})", false, ""},
      {"{\"type\": \"x\xff\"}", false, ""},  // invalid UTF-8
      {R"({"type": "file-request", "payload": {"path": "~/a"}} trailing)", false, ""},
      {R"({"type": "whatever", "extra": [1, 2]})", true, "whatever"},
      {R"({"payload": {}})", true, ""},
      {R"({"type": "sync-request", "payload": null})", true, "sync-request"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.in);
    EXPECT_EQ(m.has_value(), c.ok) << c.in;
    if (m) {
      EXPECT_EQ(m->type, c.type);
    }
  }
  // Deep nesting is parsed without recursion trouble and refused or ignored cleanly.
  std::string deep = R"({"type":"file-request","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto dm = DecodeMessage(deep);
  ASSERT_TRUE(dm);
  FileRequestPayload rp;
  EXPECT_FALSE(UnmarshalPayload(*dm, &rp));
}

TEST(Message, OversizedInputIsRefusedBeforeParsing) {
  std::string big = R"({"type":"file-data","payload":{"content":")";
  big += std::string(kMaxMessageSize, 'A');
  big += "\"}}";
  auto m = DecodeMessage(big);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("too large"), std::string::npos);
}

TEST(Message, PayloadDecoding) {
  auto msg = [](std::string text) { return *DecodeMessage(text); };
  FileAnnouncePayload a;
  // Missing keys stay empty, unknown keys are ignored, null reads as empty.
  ASSERT_TRUE(UnmarshalPayload(msg(R"({"type":"file-announce","payload":{"path":"~/a","zzz":1,"versions":null}})"), &a));
  EXPECT_EQ(a.path, "~/a");
  EXPECT_TRUE(a.versions.empty());
  EXPECT_EQ(a.size, 0);
  struct Bad {
    std::string text;
  } bad[] = {
      {R"({"type":"file-announce"})"},                                          // no payload
      {R"({"type":"file-announce","payload":[]})"},                             // not an object
      {R"({"type":"file-announce","payload":{"path":1}})"},                     // wrong type
      {R"({"type":"file-announce","payload":{"versions":{"A":-1}}})"},          // negative counter
      {R"({"type":"file-announce","payload":{"versions":{"A":1.5}}})"},         // fractional counter
      {R"({"type":"file-announce","payload":{"versions":{"A":1e30}}})"},        // too large
      {R"({"type":"file-announce","payload":{"size":"3"}})"},                   // wrong type
      {R"({"type":"file-announce","payload":{"modified":18446744073709551615}})"},  // beyond int64
  };
  for (const auto& b : bad) EXPECT_FALSE(UnmarshalPayload(msg(b.text), &a)) << b.text;

  FileRequestPayload r;
  EXPECT_FALSE(UnmarshalPayload(msg(R"({"type":"file-request"})"), &r));
  ASSERT_TRUE(UnmarshalPayload(msg(R"({"type":"file-request","payload":null})"), &r));
  EXPECT_EQ(r.path, "");
  SyncStatePayload s;
  EXPECT_FALSE(UnmarshalPayload(msg(R"({"type":"sync-state","payload":{"files":{"~/a":{"deleted":"yes"}}}})"), &s));
  EXPECT_FALSE(UnmarshalPayload(msg(R"({"type":"sync-state","payload":{"files":[]}})"), &s));
  ASSERT_TRUE(UnmarshalPayload(msg(R"({"type":"sync-state","payload":{"files":null}})"), &s));
  EXPECT_TRUE(s.files.empty());
}

TEST(Base64, StandardAlphabetWithStrictPadding) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xfb\xff", 2), "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    auto d = Base64Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.raw);
  }
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm-v", "Zg==Zg==", "=Zg="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

// Long and short texts, every tail length, every byte value: the fast loop
// and the exact one agree, and a bad byte far inside is named exactly.
TEST(Base64, LongTextsAndExactErrors) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string big;
  for (size_t i = 0; i < (1u << 20) + 2; ++i) big += static_cast<char>((i * 2654435761u) >> 13);
  for (const std::string& raw : {all, all.substr(0, 1), all.substr(0, 2), all.substr(0, 3), all.substr(7, 250),
                                 big, big.substr(1), big.substr(2)}) {
    SCOPED_TRACE(raw.size());
    const std::string text = Base64Encode(raw);
    EXPECT_EQ(text.size(), (raw.size() + 2) / 3 * 4);
    EXPECT_TRUE(IsBase64Text(text));
    auto d = Base64Decode(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, raw);
    std::string appended = "x";
    Base64EncodeTo(appended, raw);
    EXPECT_EQ(appended, "x" + text);
  }
  std::string text = Base64Encode(big);
  for (size_t at : {size_t{0}, size_t{5}, size_t{4096}, text.size() - 5}) {
    for (char bad : {'-', '=', '\0', '\x80'}) {
      std::string t = text;
      t[at] = bad;
      auto d = Base64Decode(t);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), "illegal base64 data at input byte " + std::to_string(at));
    }
  }
  EXPECT_FALSE(IsBase64Text("Zm9v\n"));
  EXPECT_FALSE(IsBase64Text("Zm9v\"x"));
}

// The plainest base64 there is, to hold both loops of the library against.
std::string ReferenceBase64(std::string_view raw) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (unsigned char c : raw) {
    bits = bits << 8 | c;
    have += 8;
    while (have >= 6) out += k[(bits >> (have -= 6)) & 63];
  }
  if (have > 0) out += k[(bits << (6 - have)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// The vector loops (where the CPU has them) and the portable ones give the
// same text, the same bytes back and the same error for the same bad byte,
// for every length around their step sizes and every byte value in the
// first steps.
TEST(Base64, VectorAndPortableLoopsAgree) {
  std::string raw;
  for (size_t i = 0; i < (1u << 20) + 50; ++i) raw += static_cast<char>((i * 2654435761u) >> 11);
  struct Restore {
    ~Restore() { SetBase64Avx2ForTests(true); }
  } restore;
  for (bool vector : {true, false}) {
    SetBase64Avx2ForTests(vector);
    SCOPED_TRACE(vector ? "vector" : "portable");
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);
    for (size_t n : {size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{1} << 20) + 2}) sizes.push_back(n);
    for (size_t n : sizes) {
      const std::string_view r = std::string_view(raw).substr(3, n);  // not at the start of the buffer
      const std::string want = ReferenceBase64(r);
      const std::string text = Base64Encode(r);
      ASSERT_EQ(text, want) << n;
      auto d = Base64Decode(text);
      ASSERT_TRUE(d) << n;
      ASSERT_TRUE(*d == r) << n;
    }
    // Every byte value at each place of the first steps: refused exactly
    // where the alphabet says so, else decoded as the reference reads it.
    const std::string text = ReferenceBase64(std::string_view(raw).substr(0, 120));
    for (size_t at = 0; at < 100; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string t = text;
        t[at] = static_cast<char>(c);
        auto d = Base64Decode(t);
        const bool ok = (c < 128 && std::isalnum(c)) || c == '+' || c == '/';
        ASSERT_EQ(d.has_value(), ok) << at << " " << c;
        if (ok) {
          ASSERT_EQ(ReferenceBase64(*d), t) << at << " " << c;
        } else {
          ASSERT_EQ(d.error(), "illegal base64 data at input byte " + std::to_string(at)) << c;
        }
      }
    }
  }
}

// "file-data" text written straight (the content spliced in) is the text of
// the JSON value, byte for byte, whatever the path holds, and decodes back.
TEST(Message, SplicedFileDataMatchesTheJsonText) {
  const std::string big(200 * 1024, 'q');
  const std::vector<std::string> paths = {
      "~/a.md", "~/with \"quotes\" and \\backslash\\", "~/ctl\x01\x1f\ttab\n", "~/\xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
      R"(~/x","content":"AAAA)", "~/" + std::string(300, 'p')};
  const std::vector<std::string> raws = {"", "a", "ab", "abc", "abcd", std::string("\0\xff\x80", 3), big, big + "z"};
  for (const auto& path : paths) {
    for (const auto& raw : raws) {
      SCOPED_TRACE(path + " / " + std::to_string(raw.size()));
      FileDataPayload p{path, Base64Encode(raw), "h\"ash", {{"B\\", 2}, {"A", 1}}, -3, 7};
      const std::string want = EncodeMessage(kFileData, ToJson(p));
      EXPECT_EQ(EncodeMessage(kFileData, p), want);
      EXPECT_EQ(EncodeFileData(FileDataPayload{p.path, "ignored", p.hash, p.versions, p.modified, p.size}, raw), want);
      auto m = DecodeMessage(want);
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(*m->payload, ParseJson(want)["payload"]);
      FileDataPayload back;
      ASSERT_TRUE(UnmarshalPayload(*m, &back));
      EXPECT_EQ(back.path, path);
      EXPECT_EQ(*Base64Decode(back.content), raw);
    }
  }
  // Content that is not base64 is written through the JSON value.
  FileDataPayload odd{"~/o", "not \"base64\"\n", "h", {}, 0, 0};
  EXPECT_EQ(EncodeMessage(kFileData, odd), EncodeMessage(kFileData, ToJson(odd)));
}

// Large texts as other peers might write them: decoding takes the content
// out only where that gives what the whole parse gives, and otherwise parses
// the whole text; either way the result is the full parse's.
TEST(Message, LargeForeignTextsDecodeAsTheFullParse) {
  const std::string b64 = Base64Encode(std::string(100 * 1024, 'x'));
  const std::string pad(70 * 1024, 'p');
  const std::vector<std::string> texts = {
      R"({"type":"file-data","payload":{"path":"~/a","content":")" + b64 + R"(","hash":"h","size":1}})",
      // other key orders and whitespace
      R"({ "payload" : { "size" : 1 , "content" : ")" + b64 + R"(" , "path" : "~/a" } , "type" : "file-data" })",
      // escapes in other fields, a path that spells the key
      R"({"type":"file-data","payload":{"path":"~/\"content\":\"","content":")" + b64 + R"(","hash":"\u0041\\"}})",
      // an escape inside the content ("\/" is '/')
      R"({"type":"file-data","payload":{"path":"~/a","content":"AB\/C)" + b64 + R"("}})",
      // the key written with an escape, and twice
      R"({"type":"file-data","payload":{"path":"~/a","c\u006fntent":")" + b64 + R"("}})",
      R"({"type":"file-data","payload":{"content":")" + b64 + R"(","content":"QQ=="}})",
      // the payload twice
      R"({"type":"file-data","payload":{"content":")" + b64 + R"("},"payload":{"content":"QQ=="}})",
      // content of another type, a string after it elsewhere
      R"({"type":"file-data","payload":{"content":null},"x":{"a":")" + b64 + R"("}})",
      R"({"type":"file-data","payload":{"content":[")" + b64 + R"("]}})",
      R"({"type":"file-data","payload":{"content":7,"n":{"content":")" + b64 + R"("}}})",
      // content outside the payload, a payload that is no object
      R"({"type":"file-data","content":")" + b64 + R"(","payload":{"path":"~/a"}})",
      R"({"type":"file-data","payload":[")" + b64 + R"("]})",
      // characters JSON refuses, or that base64 has not
      R"({"type":"file-data","payload":{"content":")" + b64 + "\x01" + R"("}})",
      R"({"type":"file-data","payload":{"content":")" + b64 + R"(-"}})",
      R"({"type":"file-data","payload":{"content":")" + b64 + "\xc3\xa9" + R"("}})",
      // broken texts
      R"({"type":"file-data","payload":{"content":")" + b64 + R"("})",
      R"({"type":"file-data","payload":{"content":")" + b64 + R"("}}})",
      R"({"type":"file-data","payload":{"content":")" + b64,
      R"({"type":"file-data","payload":{"content":")" + b64 + R"(""}})",
      R"({"type":"file-data","payload":{"pad":")" + pad + R"(","content":"QQ=="}})",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& t = texts[i];
    ASSERT_GE(t.size(), 64u * 1024);
    const Json full = ParseJson(t);
    auto m = DecodeMessage(t);
    if (full.is_discarded()) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->type, full["type"].get<std::string>());
    if (full.contains("payload")) {
      ASSERT_TRUE(m->payload);
      EXPECT_EQ(*m->payload, full["payload"]);
    }
  }
}

}  // namespace
}  // namespace qb::sync
