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
//              loopback, for 1 KB (against 5 ms) and 5 MiB files (no anchor
//              here: scripts/bench-compare.sh sets the stream's own time)
//   firstsync  the first sync of a large set (QB_BENCH_SYNC_FILES files of
//              10 KB, default 10,000, and QB_BENCH_SYNC_LARGE of 1 MB,
//              default 100) from one node to a second one in its own process,
//              vs an rsync daemon on loopback receiving the same tree; and
//              the peak memory of both nodes meanwhile; QB_BENCH_SYNC_RUNS
//              runs (default 1), each into a fresh receiving node, each
//              bounded by QB_BENCH_SYNC_LIMIT seconds (default 600)
// Arguments pick rows (default: all). Each result is one line on standard
// output: "row|NAME|OURS|ANCHOR|UNIT|OP|TARGET|NOTE", ANCHOR "-" when there
// is none; OP and TARGET bound OURS/ANCHOR. Progress goes to standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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
    // The text the bridges send, as they write it.
    auto r = t.table.CallReply("GetSkills", Json::array());
    std::string text = std::move(*r).Wrap("{\"result\":", "}");
    benchmark::DoNotOptimize(text);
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
  std::fprintf(stderr, "scan: cache holds %zu records, %.1f MiB, and %zu directory listings\n", st.entries,
               st.bytes / 1048576.0, st.dirs);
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

// The state file's save interval, as the program sets it.
constexpr auto kStateSaveInterval = std::chrono::milliseconds(200);

// Two nodes on loopback in this process, paired, both syncing one path,
// with the engine options the program uses where they bear on timing.
struct SyncPair {
  struct Side {
    std::string home;
    std::unique_ptr<sync::Node> node;
    std::unique_ptr<sync::Engine> engine;
  };
  std::mutex mu;
  std::condition_variable cv;
  int synced = 0;
  CallbackSink b_events{[this](std::string_view name, const Json&) {
    if (name != "file-synced") return;
    std::lock_guard l(mu);
    ++synced;
    cv.notify_all();
  }};
  // Last, so the engines go before the sink and the lock they report to.
  Side a, b;

  bool Start(const std::string& root) {
    for (Side* s : {&a, &b}) {
      s->home = root + (s == &a ? "/a" : "/b");
      std::filesystem::create_directories(s->home + "/.claude/agents");
      sync::NodeOptions o;
      o.data_dir = s->home + "/.quillbay";
      o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
      auto n = sync::Node::NewNode(std::move(o));
      if (!n) {
        std::fprintf(stderr, "synced: %s\n", n.error().c_str());
        return false;
      }
      s->node = std::move(*n);
      s->engine = std::make_unique<sync::Engine>(
          *s->node, sync::EngineOptions{.home = s->home,
                                        .state_save_interval = kStateSaveInterval,
                                        .events = s == &b ? &b_events : nullptr});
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
          const bool small = size < 4096;
          Row(std::string("saved change to file-synced on a second node, ") + label, Median(t) * 1e3,
              small ? 5.0 : 0, "ms", small ? "<=" : "", small ? 1.0 : 0,
              small ? "anchor: the 5 ms target; loopback, from the write" : "loopback, from the write");
        }
      }
    }
    p.Stop();
  }
  // What the receiver cannot skip for 5 MiB: the same atomic, durable write
  // it makes (temp, fsync, rename, directory fsync) into the same file
  // system. scripts/bench-compare.sh adds the stream's time for the message
  // (base64, a third larger) to give the floor of the format.
  {
    std::vector<double> t;
    const std::string path = root + "/durable-5mib.md";
    for (int i = 0; i <= runs; ++i) {
      std::string content(size_t{5} << 20, 'a' + static_cast<char>(i % 26));
      const auto t0 = std::chrono::steady_clock::now();
      if (!WriteFileAtomic(path, content, 0644)) break;
      if (i > 0) t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!t.empty())
      Row("durable write of 5 MiB alone (temp, fsync, rename, directory fsync)", Median(t) * 1e3, 0, "ms", "", 0,
          "report only; part of the 5 MiB floor");
  }
  SetLogSink(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}


// --- first sync of a large set ------------------------------------------------

size_t SizeFromEnv(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::max(0, std::atoi(v))) : def;
}

// `small` files of 10 KB and `large` of 1 MB under ~/.claude/skills, in
// folders of 100 (10 for the large ones). Generated once under /tmp.
std::string FirstSyncHome(size_t small, size_t large) {
  const std::string root = "/tmp/qb-bench-firstsync-v1-" + std::to_string(small) + "x" + std::to_string(large);
  if (!Exists(root + "/.complete")) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::fprintf(stderr, "generating first-sync fixture in %s ...\n", root.c_str());
    fixture_detail::Rng r{0x853c49e6748fea9bULL};
    const std::string skills = root + "/home/.claude/skills/";
    for (size_t i = 0; i < small; ++i)
      fixture_detail::Put(skills + "set-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".md",
                          fixture_detail::Text(r, 10239, false, static_cast<int>(i + 1)));
    for (size_t i = 0; i < large; ++i)
      fixture_detail::Put(skills + "big-" + std::to_string(i / 10) + "/big-" + std::to_string(i) + ".md",
                          fixture_detail::Text(r, (size_t{1} << 20) - 1, false, static_cast<int>(i + 1)));
    fixture_detail::Put(root + "/.complete", "");
  }
  return root + "/home";
}

// Pss and Rss of a process in KiB, from /proc/PID/smaps_rollup.
std::pair<long, long> Memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long v, pss = 0, rss = 0;
  while (in >> key) {
    if (key == "Pss:" && in >> v) pss = v;
    else if (key == "Rss:" && in >> v) rss = v;
    else in.ignore(1 << 12, '\n');
  }
  return {pss, rss};
}

// The receiving node, run as `compare_bench --sync-peer HOME PATHS_FILE`:
// prints "id ID", "addr MA"..., "end"; reads "peer ID" (the sender, paired);
// prints "ready"; prints "done N" once N = every listed path has arrived,
// on "stop" or end of input, or after QB_BENCH_SYNC_LIMIT seconds (600);
// then stops once input has said "stop" or ended.
int SyncPeerMain(const std::string& home, const std::string& list) {
  std::signal(SIGPIPE, SIG_IGN);
  SetLogSink([](std::string_view) {});
  std::vector<std::string> paths;
  {
    std::ifstream in(list);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) paths.push_back(l);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::string> got;
  sync::NodeOptions o;
  o.data_dir = home + "/.quillbay";
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  auto n = sync::Node::NewNode(std::move(o));
  if (!n) {
    std::fprintf(stderr, "firstsync peer: %s\n", n.error().c_str());
    return 1;
  }
  auto node = std::move(*n);
  CallbackSink events([&](std::string_view name, const Json& payload) {
    if (name != "file-synced" || !payload.is_object()) return;
    std::lock_guard l(mu);
    got.insert(payload.value("path", std::string()));
    cv.notify_all();
  });
  sync::Engine engine(*node,
                      sync::EngineOptions{.home = home, .state_save_interval = kStateSaveInterval, .events = &events});
  node->SetEngine(&engine);
  node->RegisterProtocol();
  engine.Start();
  engine.WaitForBackgroundTasks();
  (void)engine.AddToManifest(paths);
  std::printf("id %s\n", node->PeerID().ToString().c_str());
  for (const auto& a : node->host().Addrs()) std::printf("addr %s\n", a.ToString().c_str());
  std::printf("end\n");
  std::fflush(stdout);
  char line[512];
  if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "peer ", 5) != 0) return 1;
  std::string id_text(line + 5);
  while (!id_text.empty() && (id_text.back() == '\n' || id_text.back() == '\r')) id_text.pop_back();
  auto id = p2p::PeerId::Decode(id_text);
  if (!id || !engine.AddPeer(*id, "sender")) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  // "stop" or the end of input ends the wait too: the sender gave up.
  bool stop = false;
  std::thread reader([&] {
    char l[64];
    while (std::fgets(l, sizeof l, stdin) && std::strncmp(l, "stop", 4) != 0) {
    }
    std::lock_guard g(mu);
    stop = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(SizeFromEnv("QB_BENCH_SYNC_LIMIT", 600)),
                [&] { return stop || got.size() >= paths.size(); });
    std::printf("done %zu\n", got.size());
    std::fflush(stdout);
  }
  reader.join();
  engine.Stop();
  (void)node->Stop();
  engine.WaitForBackgroundTasks();
  SetLogSink(nullptr);
  return 0;
}

struct FirstSyncResult {
  double seconds = -1;   // -1: not every file arrived in time
  std::string arrived;   // then how many did
  long pss_a = 0, rss_a = 0, pss_b = 0, rss_b = 0;  // peaks, KiB
};

// One first sync into a fresh receiving home `dest`: the sender's state is
// emptied first, so every file is new to both.
FirstSyncResult FirstSyncOnce(const std::string& src, const std::string& dest, const std::string& list,
                              const std::vector<std::string>& paths) {
  FirstSyncResult res;
  std::error_code ec;
  std::filesystem::remove_all(src + "/.quillbay", ec);
  std::filesystem::remove_all(dest, ec);
  std::filesystem::create_directories(dest, ec);
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::vector<std::string> args = {self, "--sync-peer", dest, list};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int rc = posix_spawn(&child, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* out = ::fdopen(to_child[1], "w");
  FILE* in = ::fdopen(from_child[0], "r");
  if (rc != 0 || !out || !in) {
    if (out) std::fclose(out);
    if (in) std::fclose(in);
    return res;
  }
  auto read_line = [&] {
    char buf[1024];
    std::string l = std::fgets(buf, sizeof buf, in) ? buf : "";
    while (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  };
  std::optional<p2p::PeerId> peer;
  std::vector<p2p::Multiaddr> addrs;
  for (std::string l = read_line(); !l.empty() && l != "end"; l = read_line()) {
    if (l.rfind("id ", 0) == 0) {
      if (auto id = p2p::PeerId::Decode(l.substr(3))) peer = *id;
    } else if (l.rfind("addr ", 0) == 0) {
      if (auto a = p2p::Multiaddr::Parse(l.substr(5))) addrs.push_back(*a);
    }
  }
  SyncPair::Side a;
  a.home = src;
  bool ok = false, stopped = false;
  if (peer && !addrs.empty()) {
    sync::NodeOptions o;
    o.data_dir = src + "/.quillbay";
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    if (auto n = sync::Node::NewNode(std::move(o))) {
      a.node = std::move(*n);
      a.engine = std::make_unique<sync::Engine>(
          *a.node, sync::EngineOptions{.home = src, .state_save_interval = kStateSaveInterval});
      a.node->SetEngine(a.engine.get());
      a.node->RegisterProtocol();
      a.engine->Start();
      a.engine->WaitForBackgroundTasks();
      ok = static_cast<bool>(a.engine->AddPeer(*peer, "receiver"));
    }
  }
  if (ok) {
    std::fprintf(out, "peer %s\n", a.node->PeerID().ToString().c_str());
    std::fflush(out);
    ok = read_line() == "ready" && a.node->host().Connect(*peer, addrs, 10s).has_value();
  }
  if (ok) {
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        auto [pa, ra] = Memory(::getpid());
        auto [pb, rb] = Memory(child);
        res.pss_a = std::max(res.pss_a, pa), res.rss_a = std::max(res.rss_a, ra);
        res.pss_b = std::max(res.pss_b, pb), res.rss_b = std::max(res.rss_b, rb);
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    // The sender works in its own thread so that the receiver's time limit
    // bounds the run: past it, the sender's host is closed under it.
    std::atomic<bool> sending{true};
    Status sent;
    std::thread sender([&] {
      sent = a.engine->AddToManifest(paths);
      std::fprintf(stderr, "firstsync: the sender's AddToManifest returned after %.2f s\n", since());
      if (sent) sent = a.engine->SyncFiles(paths);
      std::fprintf(stderr, "firstsync: the sender's SyncFiles returned after %.2f s\n", since());
      sending = false;
    });
    const std::string done = read_line();
    const double s = since();
    if (sending) {
      a.engine->Stop();
      (void)a.node->Stop();
      stopped = true;
    }
    sender.join();
    sampling = false;
    sampler.join();
    if (!sent) std::fprintf(stderr, "firstsync: %s\n", sent.error().c_str());
    if (done == "done " + std::to_string(paths.size())) res.seconds = s;
    else res.arrived = done.rfind("done ", 0) == 0 ? done.substr(5) : "none";
  } else {
    std::fprintf(stderr, "firstsync: the two nodes did not pair\n");
  }
  std::fprintf(out, "stop\n");
  std::fclose(out);
  if (a.engine && !stopped) a.engine->Stop();
  if (a.node && !stopped) (void)a.node->Stop();
  if (a.engine) a.engine->WaitForBackgroundTasks();
  std::fclose(in);
  int status = 0;
  ::waitpid(child, &status, 0);
  return res;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// An rsync daemon on a free loopback port writing into `dest`, for as long
// as this object lives.
struct RsyncDaemon {
  pid_t pid = -1;
  int port = -1;
  RsyncDaemon(const std::string& work, const std::string& dest) {
    port = FreePort();
    const std::string conf = work + "/rsyncd.conf";
    if (!WriteFile(conf,
                   fmt::format("use chroot = no\nuid = {}\ngid = {}\nlog file = {}/rsyncd.log\n"
                               "max connections = 4\n[qb]\npath = {}\nread only = no\n",
                               ::getuid(), ::getgid(), work, dest),
                   0644))
      return;
    std::vector<std::string> args = {"rsync",         "--daemon", "--no-detach", "--config=" + conf,
                                     "--address=127.0.0.1", "--port=" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "rsync", nullptr, nullptr, argv.data(), environ) != 0) {
      pid = -1;
      return;
    }
    for (int i = 0; i < 100 && !Accepts(port); ++i) std::this_thread::sleep_for(50ms);
  }
  ~RsyncDaemon() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// rsync -a of the set into the daemon's empty module; seconds, or -1.
double RsyncOnce(const std::string& src, const std::string& work, const std::string& dest) {
  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  std::filesystem::create_directories(dest, ec);
  RsyncDaemon d(work, dest);
  if (d.pid <= 0 || !Accepts(d.port)) return -1;
  std::vector<std::string> args = {"timeout", "900", "rsync", "-a", src + "/.claude",
                                   "rsync://127.0.0.1:" + std::to_string(d.port) + "/qb/"};
  int rc = 0;
  const double s = Seconds([&] { rc = RunChild(args); });
  return rc == 0 ? s : -1;
}

void FirstSyncRows() {
  const size_t small = SizeFromEnv("QB_BENCH_SYNC_FILES", 10000), large = SizeFromEnv("QB_BENCH_SYNC_LARGE", 100);
  const int runs = std::max(1, static_cast<int>(SizeFromEnv("QB_BENCH_SYNC_RUNS", 1)));
  const std::string src = FirstSyncHome(small, large);
  std::vector<std::string> paths;
  for (const auto& [path, info] : sync::ScanSyncableFiles(src)) paths.push_back(path);
  if (paths.size() != small + large)
    std::fprintf(stderr, "firstsync: %zu syncable files of %zu written\n", paths.size(), small + large);
  char tmpl[] = "/tmp/qb-bench-firstsync-run-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  const std::string work = tmpl;
  const std::string list = work + "/paths";
  {
    std::string text;
    for (const auto& p : paths) text += p + "\n";
    (void)WriteFile(list, text, 0644);
  }
  std::signal(SIGPIPE, SIG_IGN);  // a receiver that died shows as a failed row, not a killed bench
  SetLogSink([](std::string_view) {});
  // rsync first: it warms the page cache of the source for both.
  std::vector<double> ours, anchor;
  std::string failure;
  FirstSyncResult peak;
  for (int i = 0; i < runs; ++i) {
    const double r = RsyncOnce(src, work, work + "/rsync-dest");
    if (r >= 0) anchor.push_back(r);
    std::fprintf(stderr, "firstsync: rsync %.2f s\n", r);
    FirstSyncResult f = FirstSyncOnce(src, work + "/b", list, paths);
    std::fprintf(stderr, "firstsync: ours %.2f s\n", f.seconds);
    if (f.seconds >= 0) ours.push_back(f.seconds);
    else failure = fmt::format("FAILED: {} of {} files arrived within QB_BENCH_SYNC_LIMIT ({} s)", f.arrived,
                               paths.size(), SizeFromEnv("QB_BENCH_SYNC_LIMIT", 600));
    peak.pss_a = std::max(peak.pss_a, f.pss_a), peak.rss_a = std::max(peak.rss_a, f.rss_a);
    peak.pss_b = std::max(peak.pss_b, f.pss_b), peak.rss_b = std::max(peak.rss_b, f.rss_b);
  }
  SetLogSink(nullptr);
  Row(fmt::format("first sync of {} x 10 KB + {} x 1 MB vs rsync daemon", small, large),
      ours.empty() ? -1 : Median(ours), anchor.empty() ? 0 : Median(anchor), "s", "<=", 1.5,
      ours.empty() ? failure : fmt::format("{} run(s); loopback, until the receiver has every file", runs));
  Row("first sync: peak PSS of the sending node", peak.pss_a / 1024.0, 0, "MB", "", 0,
      fmt::format("report only; RSS {:.0f} MB", peak.rss_a / 1024.0));
  Row("first sync: peak PSS of the receiving node", peak.pss_b / 1024.0, 0, "MB", "", 0,
      fmt::format("report only; RSS {:.0f} MB", peak.rss_b / 1024.0));
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  using namespace qb::bench;
  if (argc == 4 && std::string(argv[1]) == "--sync-peer") return SyncPeerMain(argv[2], argv[3]);
  std::vector<std::string> rows(argv + 1, argv + argc);
  if (rows.empty()) rows = {"scan", "search", "reconcile", "synced", "firstsync"};
  int runs = RunsFromEnv(11);
  for (const std::string& r : rows) {
    std::fprintf(stderr, "== %s\n", r.c_str());
    if (r == "scan") ScanRows(runs);
    else if (r == "search") SearchRow(runs);
    else if (r == "reconcile") ReconcileRow(runs);
    else if (r == "synced") SyncedRows(runs);
    else if (r == "firstsync") FirstSyncRows();
    else std::fprintf(stderr, "unknown row %s\n", r.c_str());
  }
  return 0;
}
