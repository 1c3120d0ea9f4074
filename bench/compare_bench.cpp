// The in-process rows of scripts/bench-compare.sh, each ours against its
// anchor, interleaved in one run so both see the same machine load:
//   scan       GetSkills through the App (JSON text included): cold (the
//              scan cache emptied) vs the walk-and-read floor of the same
//              files, and warm (nothing changed since the last call) vs the
//              same walk that only stats those files
//   search     SearchSkills through the App on a warm tree, a query found
//              nowhere, vs `rg -i -F` over the same accepted files
//   reconcile  the engine's start-up rescan of 10,000 syncable 10 KB files
//              vs `sha256sum` over the same files
//   synced     a saved change to "file-synced" on a second node over
//              loopback, for 1 KB and 5 MiB files (no anchor)
// Arguments pick rows (default: all). Each result is one line on standard
// output: "row|NAME|OURS|ANCHOR|UNIT|OP|TARGET|NOTE", ANCHOR "-" when there
// is none; OP and TARGET bound OURS/ANCHOR. Progress goes to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/method_table.h"
#include "bench_util.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "fixture.h"
#include "floor.h"
#include "skills/scan_cache.h"
#include "skills/scanner.h"
#include "sync/engine.h"
#include "sync/node.h"
#include "sync/syncable.h"

namespace qb::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAbsentQuery = "quillbay-absent-Needle";

void Row(const std::string& name, double ours, double anchor, const char* unit, const char* op, double target,
         const std::string& note = "") {
  if (anchor > 0)
    std::printf("row|%s|%.3f|%.3f|%s|%s|%.2f|%s\n", name.c_str(), ours, anchor, unit, op, target, note.c_str());
  else
    std::printf("row|%s|%.3f|-|%s|-|-|%s\n", name.c_str(), ours, unit, note.c_str());
  std::fflush(stdout);
}

std::string Cpu(const Timing& ours, const Timing& anchor) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "cpu %.0f vs %.0f ms (%.2f)", ours.cpu * 1e3, anchor.cpu * 1e3,
                ours.cpu / anchor.cpu);
  return buf;
}

// The App with the fixture's extra directory added, as the user would.
struct AppUnderTest {
  app::App app;
  app::MethodTable table;
  explicit AppUnderTest(const Fixture& f) {
    app::BindAll(app, table);
    for (const std::string& d : f.extra_dirs) (void)table.Call("AddDirectory", Json::array({d}));
  }
};

// Cold: the App's scan cache emptied before each call, so every file is
// read, against the walk-and-read floor. Warm: a call after an unchanged
// one, against the walk-and-stat floor. One hand-made interleaving, since
// the emptying is kept out of the timing.
void ScanRows(int runs) {
  const Fixture& f = LargeHome();
  ::setenv("HOME", f.home.c_str(), 1);
  AppUnderTest t(f);
  std::unordered_set<std::string> walked;
  for (const auto& rec : skills::Scan(f.extra_dirs)) walked.insert(rec.path);
  const auto fixed = FixedFiles(f);
  for (const auto& p : fixed) walked.erase(p);
  const auto roots = ScanRoots(f);
  std::fprintf(stderr, "scan: %zu records\n", walked.size() + fixed.size());
  auto get_skills = [&] {
    auto r = t.table.Call("GetSkills", Json::array());
    benchmark::DoNotOptimize(DumpJson(*r));
  };
  std::vector<Task> tasks = {
      [&] {
        get_skills();
        return 0.0;
      },
      [&] {
        benchmark::DoNotOptimize(Floor(roots, walked, fixed));
        return 0.0;
      },
      [&] {
        get_skills();
        return 0.0;
      },
      [&] {
        benchmark::DoNotOptimize(StatFloor(roots, walked, fixed));
        return 0.0;
      }};
  std::vector<std::vector<double>> wall(tasks.size()), cpu(tasks.size());
  for (int i = 0; i <= runs; ++i) {
    t.app.scan_cache().Clear();
    for (size_t k = 0; k < tasks.size(); ++k) {
      double c0 = ProcessCpu();
      double w = Seconds([&] { tasks[k](); });
      if (i > 0) wall[k].push_back(w), cpu[k].push_back(ProcessCpu() - c0);  // round 0 warms up
    }
  }
  const auto st = t.app.scan_cache().stats();
  std::fprintf(stderr, "scan: cache holds %zu records, %.1f MiB\n", st.entries, st.bytes / 1048576.0);
  std::vector<Timing> m;
  for (size_t k = 0; k < tasks.size(); ++k) m.push_back({Median(wall[k]), Median(cpu[k])});
  Row("cold scan (GetSkills + JSON, nothing cached) vs walk-and-read floor", m[0].wall * 1e3, m[1].wall * 1e3, "ms",
      "<=", 1.0, Cpu(m[0], m[1]));
  Row("warm scan (GetSkills + JSON, tree unchanged) vs walk-and-stat floor", m[2].wall * 1e3, m[3].wall * 1e3, "ms",
      "<=", 1.2, Cpu(m[2], m[3]));
}

void SearchRow(int runs) {
  const Fixture& f = LargeHome();
  ::setenv("HOME", f.home.c_str(), 1);
  AppUnderTest t(f);
  std::vector<std::string> rg = {"rg", "-i", "-F", "--no-messages", "--", kAbsentQuery};
  for (const auto& s : skills::Scan(f.extra_dirs)) rg.push_back(s.path);
  if (int rc = RunChild(rg); rc != 1) std::fprintf(stderr, "search: rg exit status %d (expected 1)\n", rc);
  auto r = t.table.Call("SearchSkills", Json::array({kAbsentQuery}));
  if (!r || !r->is_null()) std::fprintf(stderr, "search: the query was found or failed\n");
  auto m = InterleavedMedians(
      {[&] {
         benchmark::DoNotOptimize(t.table.Call("SearchSkills", Json::array({kAbsentQuery})));
         return 0.0;
       },
       [&] {
         double cpu = 0;
         RunChild(rg, &cpu);
         return cpu;
       }},
      runs);
  Row("SearchSkills on a warm tree (absent query) vs rg -i -F", m[0].wall * 1e3, m[1].wall * 1e3, "ms", "<=", 0.5,
      Cpu(m[0], m[1]));
}

// A NodeHost that goes nowhere: the start-up rescan announces nothing.
class QuietNode final : public sync::NodeHost {
 public:
  QuietNode() : id_(p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public())) {}
  void BroadcastToPairedPeers(const std::string&) override {}
  bool IsConnected(const p2p::PeerId&) override { return false; }
  void EmitEvent(const std::string&, const sync::EventDetails&) override {}
  std::string HumanID() override { return "bench"; }
  p2p::PeerId PeerID() override { return id_; }
  Status SendToPeer(const p2p::PeerId&, const std::string&) override { return {}; }

 private:
  p2p::PeerId id_;
};

// One start-up rescan: the engine is built (state loaded) outside the timing.
double ReconcileOnce(QuietNode& node, const std::string& home, bool fresh_state) {
  if (fresh_state) ::unlink((home + "/.quillbay/sync-state.json").c_str());
  sync::Engine e(node, sync::EngineOptions{.home = home});
  double s = Seconds([&] {
    e.Start();
    e.WaitForBackgroundTasks();
  });
  return s;
}

void ReconcileRow(int runs) {
  const std::string home = SyncHome();
  std::vector<std::string> sha = {"sha256sum", "--"};
  for (const auto& [path, info] : sync::ScanSyncableFiles(home)) sha.push_back(sync::ResolveAbsPath(home, path));
  std::fprintf(stderr, "reconcile: %zu files\n", sha.size() - 2);
  QuietNode node;
  SetLogSink([](std::string_view) {});
  ReconcileOnce(node, home, true);  // leaves a saved state: later starts find every file known
  // The rescan alone is timed; both sides are interleaved by hand since the
  // engine's construction is not part of it.
  std::vector<double> ours, fresh, anchor, ours_cpu, anchor_cpu;
  for (int i = 0; i <= runs; ++i) {
    double c0 = ProcessCpu();
    double w = ReconcileOnce(node, home, false);
    double c = ProcessCpu() - c0;
    double child = 0;
    double a = Seconds([&] { RunChild(sha, &child); });
    if (i == 0) continue;  // warm-up
    ours.push_back(w), ours_cpu.push_back(c), anchor.push_back(a), anchor_cpu.push_back(child);
    if (i <= 3) fresh.push_back(ReconcileOnce(node, home, true));
  }
  SetLogSink(nullptr);
  Timing o{Median(ours), Median(ours_cpu)}, a{Median(anchor), Median(anchor_cpu)};
  Row("start-up reconcile (10,000 x 10 KB, state saved) vs sha256sum", o.wall * 1e3, a.wall * 1e3, "ms", "<=", 1.2,
      Cpu(o, a));
  Row("start-up reconcile, first start (no state; records + saves)", Median(fresh) * 1e3, 0, "ms", "", 0,
      "report only");
}

// Two nodes on loopback in this process, paired, both syncing one path.
struct SyncPair {
  struct Side {
    std::string home;
    std::unique_ptr<sync::Node> node;
    std::unique_ptr<sync::Engine> engine;
  };
  Side a, b;
  std::mutex mu;
  std::condition_variable cv;
  int synced = 0;

  bool Start(const std::string& root) {
    for (Side* s : {&a, &b}) {
      s->home = root + (s == &a ? "/a" : "/b");
      std::filesystem::create_directories(s->home + "/.claude/agents");
      sync::NodeOptions o;
      o.data_dir = s->home + "/.quillbay";
      o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
      if (s == &b)
        o.emit = [this](const std::string& name, const Json&) {
          if (name != "file-synced") return;
          std::lock_guard l(mu);
          ++synced;
          cv.notify_all();
        };
      auto n = sync::Node::NewNode(std::move(o));
      if (!n) {
        std::fprintf(stderr, "synced: %s\n", n.error().c_str());
        return false;
      }
      s->node = std::move(*n);
      s->engine = std::make_unique<sync::Engine>(*s->node, sync::EngineOptions{.home = s->home});
      s->node->SetEngine(s->engine.get());
      s->node->RegisterProtocol();
      s->engine->Start();
      s->engine->WaitForBackgroundTasks();
    }
    if (!a.engine->AddPeer(b.node->PeerID(), "b") || !b.engine->AddPeer(a.node->PeerID(), "a")) return false;
    return a.node->host().Connect(b.node->PeerID(), b.node->host().Addrs(), 5s).has_value();
  }

  void Stop() {
    for (Side* s : {&a, &b}) {
      if (s->engine) s->engine->Stop();
      if (s->node) (void)s->node->Stop();
      if (s->engine) s->engine->WaitForBackgroundTasks();
    }
  }

  // Saves new content on A and waits for B's "file-synced"; seconds, or -1.
  double Change(const std::string& rel, const std::string& content) {
    const std::string path = a.home + "/" + rel;
    int before;
    {
      std::lock_guard l(mu);
      before = synced;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!WriteFile(path, content, 0644)) return -1;
    a.engine->OnLocalFileChange(path);  // what the watcher hands over
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 30s, [&] { return synced > before; })) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

void SyncedRows(int runs) {
  char tmpl[] = "/tmp/qb-bench-synced-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  const std::string root = tmpl;
  SetLogSink([](std::string_view) {});
  {
    SyncPair p;
    if (p.Start(root)) {
      for (auto [label, size] : {std::pair{"1 KB", size_t{1024}}, std::pair{"5 MiB", size_t{5} << 20}}) {
        const std::string rel = std::string(".claude/agents/bench-") + (size < 4096 ? "small" : "large") + ".md";
        const std::string sp = "~/" + rel;
        (void)p.a.engine->AddToManifest({sp});
        (void)p.b.engine->AddToManifest({sp});
        std::vector<double> t;
        bool failed = false;
        for (int i = 0; i <= runs && !failed; ++i) {
          std::string content(size, 'a' + static_cast<char>(i % 26));
          content += std::to_string(i) + "\n";
          double s = p.Change(rel, content);
          if (s < 0) failed = true;
          else if (i > 0) t.push_back(s);
        }
        if (failed || t.empty()) {
          std::fprintf(stderr, "synced: no file-synced for %s\n", label);
          Row(std::string("saved change to file-synced on a second node, ") + label, -1, 0, "ms", "", 0,
              "FAILED");
        } else {
          Row(std::string("saved change to file-synced on a second node, ") + label, Median(t) * 1e3, 0, "ms", "",
              0, "report only; loopback, from the write");
        }
      }
    }
    p.Stop();
  }
  SetLogSink(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  using namespace qb::bench;
  std::vector<std::string> rows(argv + 1, argv + argc);
  if (rows.empty()) rows = {"scan", "search", "reconcile", "synced"};
  int runs = RunsFromEnv(11);
  for (const std::string& r : rows) {
    std::fprintf(stderr, "== %s\n", r.c_str());
    if (r == "scan") ScanRows(runs);
    else if (r == "search") SearchRow(runs);
    else if (r == "reconcile") ReconcileRow(runs);
    else if (r == "synced") SyncedRows(runs);
    else std::fprintf(stderr, "unknown row %s\n", r.c_str());
  }
  return 0;
}
