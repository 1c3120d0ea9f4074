#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "teamserver/store_fixture.h"
#include "teamserver/token.h"

namespace qb::teamserver {
namespace {

using testing::OpenOrFail;
using testing::StoreTarget;

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    target_ = std::make_unique<StoreTarget>(GetParam());
    store_ = OpenOrFail(*target_);
    ASSERT_TRUE(store_);
    auto org = store_->CreateOrg("Acme");
    ASSERT_TRUE(org) << org.error().text;
    org_ = *org;
  }
  Published MustPublish(const std::string& path, const std::string& content) {
    auto p = store_->Publish(org_.id, PublishInput{path, content, "", "", ""});
    EXPECT_TRUE(p) << path << ": " << (p ? "" : p.error().text);
    return p ? *p : Published{};
  }

  std::unique_ptr<StoreTarget> target_;
  std::unique_ptr<Store> store_;
  Org org_;
};

// Versions count every change of a path; the same content again is none; a
// withdrawal is a change that stays in the feed; the feed is in change order
// and starts after `since`.
TEST_P(StoreTest, VersionsWithdrawalsAndTheFeed) {
  const std::string skill = ".claude/skills/review/SKILL.md";
  auto a1 = MustPublish(skill, "one");
  EXPECT_EQ(a1.entry.version, 1);
  EXPECT_EQ(a1.entry.tool, "claude-code");
  EXPECT_EQ(a1.entry.category, "skill");
  EXPECT_EQ(a1.entry.name, "review");
  EXPECT_EQ(a1.entry.sha256, Sha256Hex("one"));
  auto b1 = MustPublish(".cursor/rules/style.mdc", "rule");
  auto a2 = MustPublish(skill, "two");
  EXPECT_EQ(a2.entry.version, 2);
  auto again = MustPublish(skill, "two");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.entry.version, 2);

  auto gone = store_->Withdraw(org_.id, ".cursor/rules/style.mdc");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->deleted);
  EXPECT_EQ(gone->version, 2);
  EXPECT_FALSE(store_->Withdraw(org_.id, ".cursor/rules/style.mdc"));  // already withdrawn
  EXPECT_FALSE(*store_->Pull(org_.id, ".cursor/rules/style.mdc"));

  auto all = store_->Changes(org_.id, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].path, skill);
  EXPECT_EQ((*all)[0].version, 2);
  EXPECT_EQ((*all)[1].path, ".cursor/rules/style.mdc");
  EXPECT_TRUE((*all)[1].deleted);
  EXPECT_LT((*all)[0].updated_at, (*all)[1].updated_at);

  // After the skill's last change only the withdrawal remains.
  auto later = store_->Changes(org_.id, a2.entry.updated_at);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_TRUE((*later)[0].deleted);
  EXPECT_TRUE(store_->Changes(org_.id, gone->updated_at)->empty());

  auto body = store_->Pull(org_.id, skill);
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->content, "two");

  // Publishing again brings a withdrawn path back with the next version.
  auto back = MustPublish(".cursor/rules/style.mdc", "rule");
  EXPECT_EQ(back.entry.version, 3);
  EXPECT_FALSE(back.entry.deleted);
  EXPECT_GT(back.entry.change_seq, b1.entry.change_seq);
}

// Paths outside the home directory or the tools' places are refused and
// nothing is stored.
TEST_P(StoreTest, RefusedPathsStoreNothing) {
  const char* bad[] = {
      "/etc/passwd", "../.claude/CLAUDE.md", ".claude/../../x/CLAUDE.md", ".claude//agents/a.md",
      "./CLAUDE.md", "notes/todo.txt", ".claude/skills/x/notes.md",
      ".claude/agents/a\x01.md", "", ".claude\\agents\\a.md",
  };
  std::string with_nul("CLAUDE\0.md", 10);
  for (std::string path : bad) {
    auto r = store_->Publish(org_.id, PublishInput{path, "x", "", "", ""});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, StoreError::kInvalid) << path;
  }
  auto nul = store_->Publish(org_.id, PublishInput{with_nul, "x", "", "", ""});
  EXPECT_FALSE(nul);
  EXPECT_FALSE(store_->Publish(org_.id, PublishInput{"CLAUDE.md", "x", "no-such-tool", "", ""}));
  EXPECT_FALSE(store_->Publish(org_.id, PublishInput{"CLAUDE.md", std::string("a\0b", 3), "", "", ""}));
  EXPECT_FALSE(store_->Publish(org_.id, PublishInput{"CLAUDE.md", "\xff\xfe", "", "", ""}));
  EXPECT_TRUE(store_->Files(org_.id, true)->empty());
}

// A token works until revoked, is stored only as its digest, and belongs to
// one organisation.
TEST_P(StoreTest, TokensAuthenticateUntilRevoked) {
  auto u = store_->AddUser(org_.id, "ann@example.com", std::nullopt, "member", std::string("github"));
  ASSERT_TRUE(u);
  auto t = store_->CreateToken(u->id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->token.size(), 4u + 64u);  // 256 bits in hex
  auto who = store_->Authenticate(t->token);
  ASSERT_TRUE(who && *who);
  EXPECT_EQ((*who)->user.email, "ann@example.com");
  EXPECT_EQ((*who)->user.provider, "github");
  EXPECT_FALSE((*who)->user.name);
  EXPECT_FALSE(*store_->Authenticate(t->token + "x"));
  EXPECT_FALSE(*store_->Authenticate(TokenHash(t->token)));  // the digest is no token

  auto other = store_->CreateOrg("Other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(store_->RevokeToken(other->id, t->id));  // not theirs
  EXPECT_TRUE(*store_->Authenticate(t->token));
  ASSERT_TRUE(store_->RevokeToken(org_.id, t->id));
  EXPECT_FALSE(*store_->Authenticate(t->token));
  EXPECT_EQ(store_->AddUser(org_.id, "ann@example.com", std::nullopt, "member", std::nullopt).error().kind,
            StoreError::kConflict);
  EXPECT_EQ(store_->AddUser(org_.id, "bob@example.com", std::nullopt, "owner", std::nullopt).error().kind,
            StoreError::kInvalid);
}

// Two stores on one database (as two server processes), four threads each,
// publishing to the same few paths at once: every (path, version) and every
// change number is handed out once, and versions run 1..n without gaps.
TEST_P(StoreTest, ConcurrentPublishesNeverRepeatAVersion) {
  auto second = Store::Open(target_->target(), 8);
  ASSERT_TRUE(second);
  Store* stores[] = {store_.get(), second->get()};
  const char* paths[] = {"CLAUDE.md", "GEMINI.md", ".codex/config.toml"};
  constexpr int kPerThread = 15;
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> versions;
  std::set<int64_t> seqs;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string path = paths[(t + i) % 3];
        auto r = stores[t % 2]->Publish(org_.id, PublishInput{path, "t" + std::to_string(t) + "i" + std::to_string(i), "", "", ""});
        std::lock_guard lock(mu);
        if (!r) {
          errors.push_back(r.error().text);
          continue;
        }
        versions[path].push_back(r->entry.version);
        seqs.insert(r->entry.change_seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(seqs.size(), 8u * kPerThread);
  for (auto& [path, vs] : versions) {
    std::sort(vs.begin(), vs.end());
    for (size_t i = 0; i < vs.size(); ++i) ASSERT_EQ(vs[i], static_cast<int64_t>(i + 1)) << path;
  }
  // Either store lists each path once, at its last version.
  for (Store* s : stores) {
    auto feed = s->Changes(org_.id, 0);
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->size(), 3u);
    for (const auto& e : *feed) EXPECT_EQ(e.version, static_cast<int64_t>(versions[e.path].size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qb::teamserver
