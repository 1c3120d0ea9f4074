/*
 * Checks how the settings record travels between memory, JSON and the file under a temporary home.
 * Loading has two fallbacks: malformed JSON or one badly typed value replaces the whole record
 * with the defaults, while an absent key just takes its zero value, after which an empty theme
 * becomes dark and missing custom paths become an empty map. Saving is checked by exact text and
 * permission bits, then by loading the file back. SettingsFromJson is called directly in the last
 * test, where the gaps that loading fills still show. Tests that reach the file need a live
 * TempHome first, because the settings path lies under it.
 */
#include "skills/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;
using PathMap = std::map<std::string, std::vector<std::string>>;

// A failing ASSERT leaves only this helper, not the calling test; it keeps the next line from
// dereferencing an empty optional. The true scan_on_startup is what tells real defaults from a
// record decoded out of an empty object, where it is false.
void ExpectDefaults(const Settings& s) {
  ASSERT_TRUE(s.custom_paths.has_value());
  EXPECT_TRUE(s.custom_paths->empty());
  EXPECT_EQ(s.theme, "dark");
  EXPECT_TRUE(s.scan_on_startup);
  EXPECT_FALSE(s.run_in_background);
  EXPECT_EQ(s.last_update_check, 0);
  EXPECT_EQ(s.dismissed_version, "");
  EXPECT_TRUE(s.relays.empty());
  EXPECT_FALSE(s.only_named_relays);
}

TEST(Settings, NoFileGivesDefaults) {
  TempHome home;
  EXPECT_EQ(SettingsFilePath(), home / ".quillbay/settings.json");
  ExpectDefaults(LoadSettings());
  EXPECT_EQ(DumpJson(ToJson(LoadSettings())),
            R"({"customPaths":{},"theme":"dark","scanOnStartup":true,"runInBackground":false,"lastUpdateCheck":0,"dismissedVersion":"","relays":[],"onlyNamedRelays":false})");
}

TEST(Settings, FileContentsDecodeRules) {
  struct Case {
    const char* name;
    const char* file;
    bool defaults;  // the whole record falls back to the defaults
    bool scan_on_startup;
    const char* theme;
  };
  // An empty document is not a broken one. For {} the decoder leaves scan_on_startup false and
  // only the empty theme is turned into dark, so the row has defaults false; for [1,2] the record
  // is replaced and scan_on_startup comes out true.
  const Case cases[] = {
      {"empty object", "{}", false, false, "dark"},
      {"null", "null", false, false, "dark"},
      {"invalid json", "{\"theme\": ", true, true, "dark"},
      {"truncated", "{\"customPaths\": {}, \"theme\": \"li", true, true, "dark"},
      {"not an object", "[1,2]", true, true, "dark"},
      {"wrong type for a string", R"({"theme": 5, "scanOnStartup": true})", true, true, "dark"},
      {"wrong type for a bool", R"({"scanOnStartup": "yes"})", true, true, "dark"},
      {"fraction for an integer", R"({"lastUpdateCheck": 1.5})", true, true, "dark"},
      {"wrong type in paths", R"({"customPaths": {"x": "a"}})", true, true, "dark"},
      {"relays not a list", R"({"relays": "/ip4/1.2.3.4/tcp/1"})", true, true, "dark"},
      {"relay not a string", R"({"relays": [5]})", true, true, "dark"},
      {"wrong type for onlyNamedRelays", R"({"onlyNamedRelays": 1})", true, true, "dark"},
      {"null fields stay zero", R"({"theme": null, "scanOnStartup": null, "customPaths": null})", false, false, "dark"},
      {"unknown keys ignored", R"({"theme": "light", "other": [1], "scanOnStartup": true})", false, true, "light"},
      {"keys match regardless of case", R"({"THEME": "light", "ScanOnStartup": true})", false, true, "light"},
  };
  for (const Case& c : cases) {
    TempHome home;
    home.Write(".quillbay/settings.json", c.file);
    Settings s = LoadSettings();
    // The scan_on_startup and theme columns are not read for rows that expect the defaults.
    if (c.defaults) {
      ExpectDefaults(s);
    } else {
      EXPECT_EQ(s.scan_on_startup, c.scan_on_startup) << c.name;
      EXPECT_EQ(s.theme, c.theme) << c.name;
      ASSERT_TRUE(s.custom_paths.has_value()) << c.name;
      EXPECT_FALSE(s.run_in_background) << c.name;
    }
    // Loading never touches the file.
    EXPECT_EQ(*ReadFile(home / ".quillbay/settings.json"), c.file) << c.name;
  }
}

TEST(Settings, SaveWritesPrettyOrderedFileWithMode0644AndRoundTrips) {
  TempHome home;
  Settings s;
  // The map sorts its keys, so amp comes before cursor in the file although it is listed second
  // here; the paths inside one list keep their given order, /b before /a.
  s.custom_paths = PathMap{{"cursor", {"/b", "/a"}}, {"amp", {"/c"}}};
  s.theme = "light";
  s.scan_on_startup = false;
  s.run_in_background = true;
  s.last_update_check = 1700000000;
  s.dismissed_version = "v1.2.3";
  s.relays = {"/ip4/10.0.0.1/tcp/4001/p2p/R1"};
  s.only_named_relays = true;
  ASSERT_TRUE(SaveSettings(s));
  std::string text = *ReadFile(SettingsFilePath());
  EXPECT_EQ(text,
            "{\n"
            "  \"customPaths\": {\n"
            "    \"amp\": [\n      \"/c\"\n    ],\n"
            "    \"cursor\": [\n      \"/b\",\n      \"/a\"\n    ]\n"
            "  },\n"
            "  \"theme\": \"light\",\n"
            "  \"scanOnStartup\": false,\n"
            "  \"runInBackground\": true,\n"
            "  \"lastUpdateCheck\": 1700000000,\n"
            "  \"dismissedVersion\": \"v1.2.3\",\n"
            "  \"relays\": [\n    \"/ip4/10.0.0.1/tcp/4001/p2p/R1\"\n  ],\n"
            "  \"onlyNamedRelays\": true\n"
            "}");
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so a stray special bit would
  // fail the comparison.
  EXPECT_EQ((Stat(SettingsFilePath())->st_mode & 07777), 0644u);
  EXPECT_EQ((Stat(home / ".quillbay")->st_mode & 07777), 0755u);

  Settings back = LoadSettings();
  EXPECT_EQ(*back.custom_paths, *s.custom_paths);
  EXPECT_EQ(back.theme, "light");
  EXPECT_FALSE(back.scan_on_startup);
  EXPECT_TRUE(back.run_in_background);
  EXPECT_EQ(back.last_update_check, 1700000000);
  EXPECT_EQ(back.dismissed_version, "v1.2.3");
  EXPECT_EQ(back.relays, s.relays);
  EXPECT_TRUE(back.only_named_relays);
  EXPECT_EQ(CustomScanPaths(back), (std::vector<std::string>{"/c", "/b", "/a"}));
}

TEST(Settings, EmptyThemeIsStoredEmptyAndLoadsDark) {
  TempHome home;
  Settings s;
  s.theme = "";
  ASSERT_TRUE(SaveSettings(s));
  // The raw text has to be searched, since LoadSettings reports dark for a stored empty theme and
  // so hides what was written.
  EXPECT_NE(ReadFile(SettingsFilePath())->find("\"theme\": \"\""), std::string::npos);
  EXPECT_EQ(LoadSettings().theme, "dark");
}

TEST(Settings, NullCustomPathsIsWrittenAsNullAndLoadsEmpty) {
  TempHome home;
  Settings s;
  s.custom_paths.reset();
  EXPECT_TRUE(ToJson(s)["customPaths"].is_null());
  ASSERT_TRUE(SaveSettings(s));
  Settings back = LoadSettings();
  ASSERT_TRUE(back.custom_paths.has_value());
  EXPECT_TRUE(back.custom_paths->empty());
  EXPECT_TRUE(CustomScanPaths(s).empty());
}

TEST(Settings, SaveReplacesWholeFileAndFailsWhenDirectoryCannotBeMade) {
  TempHome home;
  home.Write(".quillbay/settings.json", std::string(5000, ' ') + "{}");
  ASSERT_TRUE(SaveSettings(DefaultSettings()));
  ExpectDefaults(LoadSettings());
  // The old file had 5002 bytes. A leftover tail would make the JSON invalid, which also loads as
  // the defaults, so only the size shows that the old contents are gone.
  EXPECT_LT(ReadFile(SettingsFilePath())->size(), 200u);

  TempHome other;
  // A plain file takes the directory's name, so the directory cannot be created and the save must
  // report failure.
  other.Write(".quillbay", "a file where the directory should be");
  EXPECT_FALSE(SaveSettings(DefaultSettings()));
}

TEST(Settings, FromJsonOfThePagesRecord) {
  auto s = SettingsFromJson(ParseJson(
      R"({"customPaths":{"kiro":["/k"]},"theme":"light","scanOnStartup":true,"runInBackground":true,"lastUpdateCheck":5,"dismissedVersion":"v2"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->custom_paths, (PathMap{{"kiro", {"/k"}}}));
  EXPECT_EQ(s->last_update_check, 5);
  EXPECT_EQ(s->dismissed_version, "v2");
  // Decoding alone fills nothing in: custom_paths stays without a value, where LoadSettings would
  // give an empty map.
  auto partial = SettingsFromJson(ParseJson(R"({"theme":"light"})"));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->custom_paths.has_value());
  EXPECT_FALSE(partial->scan_on_startup);
  auto bad = SettingsFromJson(ParseJson(R"({"runInBackground": 1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "decode settings: runInBackground: expected boolean");
}

}  // namespace
}  // namespace qb::skills
