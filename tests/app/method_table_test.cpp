#include <gtest/gtest.h>

#include "app/method_table.h"

namespace qb::app {
namespace {

struct Rec {
  std::string a;
};
Json ToJson(const Rec& r) { return Json{{"a", r.a}}; }

class MethodTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Bind("Concat", [](std::string a, std::string b) { return a + b; });
    t.Bind("Flags", [](bool f, int64_t n, std::vector<std::string> l, std::map<std::string, std::string> m) {
      return Json{{"f", f}, {"n", n}, {"l", l.size()}, {"m", m.size()}};
    });
    t.Bind("Nothing", [this] { ++calls; });
    t.Bind("MayFail", [](bool fail) -> Status {
      if (fail) return Fail("read file: boom");
      return {};
    });
    t.Bind("Record", [](std::string a) -> Result<Rec> { return Rec{a}; });
    t.Bind("Raw", [] { return RawJson{R"([1,{"a":"b\n"},null])", 3}; });
    t.Bind("RawOrFail", [](bool fail) -> Result<RawJson> {
      if (fail) return Fail("scan: boom");
      return RawJson{"[]", 0};
    });
  }
  MethodTable t;
  int calls = 0;
};

TEST_F(MethodTableTest, CallsWithTypedArgumentsAndConvertsResults) {
  EXPECT_EQ(t.Call("Concat", Json::array({"ab", "cd"})).value(), Json("abcd"));
  EXPECT_EQ(t.Call("Flags", Json::parse(R"([true, 7, ["x","y"], {"k":"v"}])")).value(),
            Json::parse(R"({"f":true,"n":7,"l":2,"m":1})"));
  EXPECT_TRUE(t.Call("Nothing", Json::array()).value().is_null());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.Call("Record", Json::array({"z"})).value(), Json::parse(R"({"a":"z"})"));
  // null stands for the zero value of lists, maps and strings
  EXPECT_EQ(t.Call("Flags", Json::parse(R"([false, 0, null, null])")).value(),
            Json::parse(R"({"f":false,"n":0,"l":0,"m":0})"));
}

// A reply already encoded reaches the bridges as the same text, and callers
// that want the value get it parsed.
TEST_F(MethodTableTest, RawRepliesAreSentAsTheyStand) {
  auto r = t.CallReply("Raw", Json::array());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_raw());
  EXPECT_EQ(r->ArraySize(), 3u);
  std::string text = "x(";
  r->AppendTo(text, 1);
  EXPECT_EQ(text, R"(x([1,{"a":"b\n"},null])");
  EXPECT_EQ(t.Call("Raw", Json::array()).value(), Json::parse(R"([1,{"a":"b\n"},null])"));
  EXPECT_EQ(t.Call("RawOrFail", Json::array({true})).error(), "scan: boom");
  EXPECT_EQ(t.Call("RawOrFail", Json::array({false})).value(), Json::array());
  // A value reply writes what AppendJson writes.
  auto v = t.CallReply("Record", Json::array({"z\"q"}));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->is_raw());
  std::string vt;
  v->AppendTo(vt);
  EXPECT_EQ(vt, R"({"a":"z\"q"})");
}

// A raw reply with room kept at its start (and spare capacity at its end) gets
// its envelope written into that room: the result is the reply's own string
// (its bytes never copied), with the spaces left over between prefix and
// text. Without room, or with a prefix too long for it, the envelope is
// written around a copy.
TEST_F(MethodTableTest, WrapWritesTheEnvelopeIntoTheRoomKept) {
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) list += (i ? ",\"item " : "\"item ") + std::to_string(i) + "\"";
  list += ']';
  const Json value = Json::parse(list);
  // Spaces first, and spare capacity after the text for the suffix, as the
  // skill list's encoder leaves them.
  RawJson raw{std::string(RawJson::kRoom, ' '), 20000, RawJson::kRoom};
  raw.text.reserve(raw.text.size() + list.size() + 64);
  raw.text += list;
  const char* bytes = raw.text.data();
  Reply r(std::move(raw));
  EXPECT_EQ(std::move(Reply(r)).TakeJson(), value);
  std::string appended;
  r.AppendTo(appended);
  EXPECT_EQ(appended, list);
  const std::string wrapped = std::move(r).Wrap("{\"result\":", "}");
  EXPECT_EQ(wrapped.data(), bytes);
  EXPECT_TRUE(wrapped.starts_with("{\"result\":"));
  EXPECT_TRUE(wrapped.ends_with("]}"));
  EXPECT_EQ(Json::parse(wrapped), Json({{"result", value}}));

  const std::string long_prefix = "f(" + std::string(RawJson::kRoom, 'x') + ",";
  EXPECT_EQ(Reply(RawJson{"  [1]", 1, 2}).Wrap(long_prefix, ")"), long_prefix + "[1])");
  EXPECT_EQ(Reply(RawJson{"[1]", 1}).Wrap("f(", ")"), "f([1])");
  EXPECT_EQ(Reply(Json::parse(R"({"a":[1,"b"]})")).Wrap("f(", ")"), R"(f({"a":[1,"b"]}))");
}

TEST_F(MethodTableTest, RejectsWithClearTexts) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"Nope", "[]", "unknown method: Nope"},
      {"Concat", R"(["a"])", "Concat: expected 2 arguments, got 1"},
      {"Concat", R"(["a","b","c"])", "Concat: expected 2 arguments, got 3"},
      {"Concat", R"(["a", 1])", "Concat: argument 2 must be a string"},
      {"Flags", R"(["yes", 1, [], {}])", "Flags: argument 1 must be a boolean"},
      {"Flags", R"([true, 1.5, [], {}])", "Flags: argument 2 must be an integer"},
      {"Flags", R"([true, 1, ["a", 2], {}])", "Flags: argument 3 must be a list of strings"},
      {"Flags", R"([true, 1, [], {"k": 1}])", "Flags: argument 4 must be an object of strings"},
      {"Concat", R"({"a": 1})", "Concat: arguments must be an array"},
      {"MayFail", "[true]", "read file: boom"},
  };
  for (const auto& c : cases) {
    auto r = t.Call(c.method, Json::parse(c.args));
    ASSERT_FALSE(r) << c.method << " " << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace qb::app
