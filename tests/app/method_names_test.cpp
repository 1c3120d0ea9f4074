// The page's typed `api` object and the back end's table must name the same
// methods: a method renamed or added on one side only would fail at run
// time with "unknown method" or never be reachable from the page.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/app.h"
#include "app/method_table.h"

namespace qb::app {
namespace {

// Keys of `export const api = { ... };` in the page's bridge, read from its
// source: each entry starts a line as `  Name: (`.
std::set<std::string> PageApiKeys(const std::string& source) {
  const size_t start = source.find("export const api = {");
  const size_t end = source.find("\n};", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  const std::string body = source.substr(start, end - start);
  std::set<std::string> keys;
  static const std::regex entry(R"(\n  ([A-Z][A-Za-z0-9]*): )");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
    keys.insert((*it)[1]);
  return keys;
}

TEST(MethodNames, PageApiKeysEqualTheBoundMethods) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/frontend/src/bridge.ts");
  ASSERT_TRUE(in) << "cannot read frontend/src/bridge.ts";
  std::stringstream text;
  text << in.rdbuf();
  const std::set<std::string> page = PageApiKeys(text.str());
  ASSERT_GT(page.size(), 10u) << "the api object was not found in bridge.ts";

  App app;
  MethodTable table;
  BindAll(app, table);
  const std::vector<std::string> names = table.Names();
  const std::set<std::string> bound(names.begin(), names.end());

  for (const std::string& n : bound) EXPECT_TRUE(page.contains(n)) << n << " is bound but the page's api lacks it";
  for (const std::string& n : page) EXPECT_TRUE(bound.contains(n)) << n << " is in the page's api but not bound";
}

TEST(MethodNames, ReaderFindsEveryEntryAndOnlyEntries) {
  const std::string src =
      "const other = {\n  NotThis: () => 1,\n};\n"
      "export const api = {\n  Alpha: () => c('Alpha'),\n  BetaTwo: (a: string) =>\n    c('BetaTwo', a),\n};\n"
      "export const after = {\n  Gamma: () => 2,\n};\n";
  EXPECT_EQ(PageApiKeys(src), (std::set<std::string>{"Alpha", "BetaTwo"}));
}

}  // namespace
}  // namespace qb::app
