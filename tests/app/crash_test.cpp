// Crash safety of the state files, of the user's skill files and of synced
// files: a child process rewrites every JSON store (through the stores' own
// save functions), a large skill file (through SaveSkill), a small one's
// frontmatter (through UpdateSkillMetadata) and a synced file (through the
// sync write path) generation after generation and is SIGKILLed at a random
// moment. Afterwards every store must load with the
// generation it had before the kill or one the child was writing, never a
// default that stands for a truncated or half-written file, and leftover
// temporary files must not be taken for real ones. Seeded and bounded;
// QB_CRASH_ROUNDS raises the number of rounds (the soak run does).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/skill_files.h"
#include "core/fs.h"
#include "core/paths.h"
#include "skills/collections.h"
#include "skills/disabled.h"
#include "skills/frontmatter.h"
#include "skills/projects.h"
#include "skills/recent.h"
#include "skills/settings.h"
#include "sync/manifest.h"
#include "sync/peers.h"
#include "sync/state.h"
#include "sync/syncable.h"
#include "support/temp_home.h"
#include "team/state.h"

namespace qb::app {
namespace {

constexpr int kMaxGenerations = 1000;
const char* const kSyncedRel = ".claude/agents/crash.md";
const char* const kPeer = "12D3KooWCrashTestPeer";
const char* const kSkillRel = ".claude/skills/big/SKILL.md";
const char* const kMetaRel = ".claude/agents/meta.md";
const char* const kMetaBody = "Review the change.\n\n- keep this body\n";
// Writes of one generation: the ten stores, two skill files, one synced file.
constexpr int kWritesPerGeneration = 13;

// A skill file of about 300 KB for generation `g`, self-describing like the
// synced file.
std::string SkillContent(int64_t g) {
  std::string head = "---\nname: big\ndescription: generation " + std::to_string(g) + "\n---\n";
  std::string line = "line of generation " + std::to_string(g) + "\n";
  std::string out = head;
  while (out.size() < 300 * 1024) out += line;
  return out + "end " + std::to_string(g) + "\n";
}

// A synced file's content for generation `g`: long enough that a torn write
// would show, and self-describing so any tear is detectable.
std::string SyncedContent(int64_t g) {
  std::string head = "generation " + std::to_string(g) + "\n";
  std::string out = head;
  while (out.size() < 48 * 1024) out += head;
  return out + "end " + std::to_string(g) + "\n";
}

// Writes generation `g` into every store. Returns false on any failure.
bool WriteGeneration(const std::string& home, int64_t g) {
  const std::string data = ConfigDir();
  const std::string n = std::to_string(g);
  bool ok = true;
  skills::Settings s = skills::DefaultSettings();
  s.last_update_check = g;
  ok &= bool(skills::SaveSettings(s));
  skills::Collection c;
  c.id = "c";
  c.name = "c" + n;
  c.created = c.modified = g;
  ok &= bool(skills::SaveCollections({c}));
  ok &= bool(skills::SaveDisabledStore({{"/x/" + n, "claude-code", g, "k"}}));
  ok &= bool(skills::SaveProjectStore({{"p", "/proj", "p" + n, g}}));
  ok &= bool(skills::SaveProjectOverrides({{"/proj", {"/s" + n}}}));
  ok &= bool(skills::SaveRecent({{"/r", "r" + n, "claude-code", g}}));
  sync::SyncManifest m;
  m.AddPath("~/.claude/agents/g" + n + ".md");
  ok &= bool(sync::SaveManifest(data, m));
  sync::SyncState st;
  st.local_id = kPeer;
  st.RecordLocalChange("~/x.md", "h", g, 1);
  ok &= bool(st.Save(sync::SyncStatePath(data)));
  sync::PeerInfo p;
  p.id = kPeer;
  p.name = "n" + n;
  p.paired_at = g;
  ok &= bool(sync::SavePeers(data, {p}));
  team::TeamState t;
  t.server_url = "http://127.0.0.1:1";
  t.token = "tok";
  t.org_name = "o" + n;
  t.connected = true;
  ok &= bool(team::SaveState(data, t));
  ok &= bool(sync::ReplaceFile(Join(home, kSyncedRel), SyncedContent(g)));
  ok &= bool(SaveSkill(Join(home, kSkillRel), SkillContent(g)));
  ok &= bool(UpdateSkillMetadata(Join(home, kMetaRel), {{"name", "meta"}, {"description", "g" + n}}));
  return ok;
}

// The generation each store holds now; -1 when it reads as empty/default
// (missing or unreadable), -2 when it holds something that no generation wrote.
std::map<std::string, int64_t> ReadGenerations(const std::string& home) {
  const std::string data = ConfigDir();
  std::map<std::string, int64_t> out;
  auto num = [](const std::string& s, const std::string& prefix) -> int64_t {
    if (s.rfind(prefix, 0) != 0) return -2;
    return std::strtoll(s.c_str() + prefix.size(), nullptr, 10);
  };
  auto settings = skills::LoadSettings();
  out["settings"] = settings.last_update_check == 0 ? -1 : settings.last_update_check;
  auto cols = skills::LoadCollections();
  out["collections"] = cols.empty() ? -1 : num(cols[0].name, "c");
  auto dis = skills::LoadDisabledStore();
  out["disabled"] = dis.empty() ? -1 : dis[0].disabled_at;
  auto projects = skills::LoadProjectStore();
  out["projects"] = projects.empty() ? -1 : num(projects[0].name, "p");
  auto overrides = skills::LoadProjectOverrides();
  out["overrides"] = overrides.empty() || overrides.begin()->second.empty()
                         ? -1
                         : num(overrides.begin()->second[0], "/s");
  auto recent = skills::LoadRecent();
  out["recent"] = recent.empty() ? -1 : recent[0].opened_at;
  auto manifest = sync::LoadManifest(data);
  out["manifest"] = manifest.synced_paths.empty() ? -1 : num(manifest.synced_paths[0], "~/.claude/agents/g");
  auto state = sync::LoadSyncState(data);
  out["sync-state"] = state.files.count("~/x.md") ? state.files["~/x.md"].modified : -1;
  auto peers = sync::LoadPeers(data);
  out["peers"] = peers.empty() ? -1 : peers[0].paired_at;
  auto team = team::LoadState(data);
  out["team-state"] = team.org_name.empty() ? -1 : num(team.org_name, "o");
  auto synced = ReadFile(Join(home, kSyncedRel));
  if (!synced) {
    out["synced-file"] = -1;
  } else {
    int64_t g = num(*synced, "generation ");
    out["synced-file"] = (g >= 0 && *synced == SyncedContent(g)) ? g : -2;
  }
  auto big = ReadFile(Join(home, kSkillRel));
  if (!big) {
    out["skill-file"] = -1;
  } else {
    int64_t g = num(*big, "---\nname: big\ndescription: generation ");
    out["skill-file"] = (g >= 0 && *big == SkillContent(g)) ? g : -2;
  }
  // The metadata file always exists: empty or cut short reads as -2.
  auto meta = ReadFile(Join(home, kMetaRel));
  auto parsed = skills::ParseFrontmatter(meta.value_or(""));
  auto desc = parsed.fields.find("description");
  if (parsed.body + "\n" != kMetaBody || desc == parsed.fields.end()) out["meta-file"] = -2;
  else if (desc->second == "start") out["meta-file"] = -1;
  else out["meta-file"] = num(desc->second, "g");
  return out;
}

[[noreturn]] void ChildLoop(const std::string& home, int64_t first, int fd) {
  for (int64_t g = first; g < first + kMaxGenerations; ++g) {
    if (!WriteGeneration(home, g)) ::_exit(3);
    int64_t done = g;
    if (::write(fd, &done, sizeof done) != sizeof done) ::_exit(4);
  }
  ::_exit(0);
}

TEST(CrashSafety, StoresSurviveSigkillDuringWrites) {
  qb::testing::TempHome home;
  const int rounds = std::getenv("QB_CRASH_ROUNDS") ? std::atoi(std::getenv("QB_CRASH_ROUNDS")) : 100;
  // Generations a child finishes before its kill, at most: few in the short
  // run, so that its hundred kills stay brief; the soak run raises it.
  const int max_generations = std::getenv("QB_CRASH_MAX_GEN") ? std::atoi(std::getenv("QB_CRASH_MAX_GEN")) : 2;
  const unsigned seed = std::getenv("QB_CRASH_SEED") ? std::atoi(std::getenv("QB_CRASH_SEED")) : 20261215;
  std::mt19937 rng(seed);

  ASSERT_TRUE(WriteFile(home.Write(kMetaRel, ""), std::string("---\nname: meta\ndescription: start\n---\n") + kMetaBody,
                        0644));
  ASSERT_TRUE(MakeDirs(Dir(Join(home.path(), kSkillRel)), 0755));
  std::map<std::string, int64_t> before = ReadGenerations(home.path());
  for (auto& [k, v] : before) ASSERT_EQ(v, -1) << k;
  int kills = 0, finished = 0;
  int64_t writes = 0;
  size_t max_leftovers = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    const int64_t first = int64_t(round + 1) * 100000;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      ChildLoop(home.path(), first, pipefd[1]);
    }
    ::close(pipefd[1]);
    // Kill once the child has finished a random number of generations (at
    // most max_generations), plus a random few hundred microseconds.
    std::uniform_int_distribution<int> target_dist(0, max_generations);
    std::uniform_int_distribution<int> delay_dist(0, 3000);
    const int64_t target = first + target_dist(rng) - 1;
    int64_t last_done = -1;
    bool eof = false;
    while (target >= first && last_done < target && !eof) {
      int64_t v;
      ssize_t r = ::read(pipefd[0], &v, sizeof v);
      if (r == sizeof v) last_done = v;
      else eof = true;
    }
    ::usleep(delay_dist(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Generations finished after the last one we read.
    int64_t v;
    while (::read(pipefd[0], &v, sizeof v) == sizeof v) last_done = v;
    ::close(pipefd[0]);
    if (WIFSIGNALED(status)) ++kills;
    else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed to write";
      ++finished;
    }
    writes += (last_done < 0 ? 0 : last_done - first + 1) * kWritesPerGeneration;

    // Each store holds what it held before this round, the last finished
    // generation, or the one after it (being written at the kill).
    std::map<std::string, int64_t> now = ReadGenerations(home.path());
    for (const auto& [store, g] : now) {
      bool ok = g == (last_done < 0 ? before[store] : last_done) || g == (last_done < 0 ? first : last_done + 1);
      EXPECT_TRUE(ok) << store << " holds " << g << " (before " << before[store] << ", last finished " << last_done
                      << ")";
    }
    before = now;

    // Temporary files left by the kill are not taken for synced files or skills.
    size_t leftovers = 0;
    for (const auto& dir : {ConfigDir(), Dir(Join(home.path(), kSyncedRel)), Dir(Join(home.path(), kSkillRel)),
                            Dir(Join(home.path(), kMetaRel))}) {
      std::error_code ec;  // missing when the kill came before the first write
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.find(".tmp-") == std::string::npos) continue;
        ++leftovers;
        struct stat st;
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        if (name.find("team-state") != std::string::npos) {
          EXPECT_EQ(st.st_mode & 0777, 0600u) << "a left-over copy of the team token is readable by others";
        }
      }
    }
    max_leftovers = std::max(max_leftovers, leftovers);
    for (const auto& [rel, info] : sync::ScanSyncableFiles(home.path())) {
      EXPECT_EQ(Base(rel).find(".tmp-"), std::string::npos) << rel << " would be synced";
    }
    if (HasFailure()) break;
  }
  struct stat st;
  ASSERT_EQ(::stat(team::StateFilePath(ConfigDir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::printf("crash safety: %d rounds, %d kills, %d finished, %lld store writes, at most %zu temp files left\n",
              rounds, kills, finished, static_cast<long long>(writes), max_leftovers);
}

}  // namespace
}  // namespace qb::app
