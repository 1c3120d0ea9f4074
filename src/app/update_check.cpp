/*
 * Asks the releases endpoint for the latest release and turns the answer into an UpdateInfo.
 * CheckForUpdate drives it: it rules out builds and environments that must not ask, applies the
 * once-a-day limit through a timestamp in the settings, then fetches and compares.
 * FetchLatestRelease reports its failures as error texts, which CheckForUpdate logs and turns into
 * "not available". The comparison needs both versions without their leading v.
 */
#include "app/update_check.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "build_config.h"
#include "core/endpoints.h"
#include "core/log.h"
#include "skills/settings.h"

namespace qb::app {

Json ToJson(const UpdateInfo& u) {
  Json j = Json::object();
  j["available"] = u.available;
  j["currentVersion"] = u.current_version;
  j["latestVersion"] = u.latest_version;
  j["downloadURL"] = u.download_url;
  return j;
}

UpdateCheckConfig DefaultUpdateCheckConfig() {
  UpdateCheckConfig c;
  c.version = build::kVersion;
  c.api_base = endpoints::GithubApi();
  c.owner = build::kReleaseOwner;
  return c;
}

Result<LatestRelease> FetchLatestRelease(const UpdateCheckConfig& cfg) {
  if (!cfg.api_base) return Fail("create request: no releases endpoint configured");
  http::Request req;
  req.method = "GET";
  req.url = *cfg.api_base + "/repos/" + cfg.owner + "/Tessel/releases/latest";
  req.headers = {{"Accept", "application/vnd.github.v3+json"}, {"User-Agent", "Quillbay/" + cfg.version}};
  req.timeout = std::chrono::seconds(10);
  http::Client& client = cfg.client ? *cfg.client : http::DefaultClient();
  auto resp = client.Do(req);
  if (!resp) return Wrap("fetch releases", resp.error());
  if (resp->status != 200) return Fail(fmt::format("github API returned {}", resp->status));
  if (resp->body_error) return Wrap("read response", *resp->body_error);
  Json j = ParseJson(resp->body);
  if (j.is_discarded()) return Fail("parse response: invalid JSON");
  if (!j.is_object()) return Fail("parse response: not a JSON object");
  // A missing or null field becomes an empty string, while a value of another type is an error. A
  // release without a tag thus reaches CheckForUpdate as an empty tag and counts as no update.
  auto field = [&](const char* key) -> Result<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(fmt::format("parse response: {} is not a string", key));
    return it->get<std::string>();
  };
  auto tag = field("tag_name");
  if (!tag) return Fail(tag.error());
  auto url = field("html_url");
  if (!url) return Fail(url.error());
  return LatestRelease{*tag, *url};
}

namespace {

// Reads an optional sign and the digits after it, and stops at the first other character: "3-rc1"
// gives 3, "rc1" and "" give 0. The limit is tested before multiplying, so v stays near 10^18 at
// most and cannot overflow.
long long LeadingInt(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > 100000000000000000LL) break;  // absurdly long numbers saturate
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

std::string DropV(const std::string& s) { return !s.empty() && s[0] == 'v' ? s.substr(1) : s; }

}  // namespace

// Parts are compared as numbers from the left, and a missing part counts as 0: 1.10.0 is above
// 1.9.3 because 10 > 9, and 1.2 equals 1.2.0. A leading v would make the first part read as 0, so
// it has to be stripped before the call.
int CompareVersions(const std::string& a, const std::string& b) {
  auto pa = SplitDots(a), pb = SplitDots(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < pa.size() ? LeadingInt(pa[i]) : 0;
    long long y = i < pb.size() ? LeadingInt(pb[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

UpdateInfo CheckForUpdate(const UpdateCheckConfig& cfg) {
  UpdateInfo none;
  none.current_version = cfg.version;
  if (cfg.version.empty() || cfg.version == "dev") return none;
  // Without an endpoint (sandboxed, no override) no check happens at all.
  if (!cfg.api_base) return none;
  const Clock& clock = cfg.clock ? *cfg.clock : SystemClock();
  skills::Settings s = skills::LoadSettings();
  int64_t now = clock.NowUnix();
  if (s.last_update_check > 0 && now - s.last_update_check < 86400) return none;
  // The time is stored before the request, so a failed fetch uses up the day as well and an
  // unreachable endpoint is not asked again on the next call.
  s.last_update_check = now;
  (void)skills::SaveSettings(s);
  auto rel = FetchLatestRelease(cfg);
  if (!rel) {
    Logf("update-check: {}", rel.error());
    return none;
  }
  std::string latest = DropV(rel->tag);
  if (latest.empty()) return none;
  std::string current = DropV(cfg.version);
  if (latest == current) return none;
  // Only an older build gets an offer; one ahead of the latest release ends in "not available".
  if (CompareVersions(current, latest) == -1) {
    UpdateInfo u;
    u.available = true;
    u.current_version = cfg.version;
    u.latest_version = rel->tag;
    u.download_url = rel->url;
    return u;
  }
  return none;
}

}  // namespace qb::app
