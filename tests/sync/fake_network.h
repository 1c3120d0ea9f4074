// An in-memory network of sync engines for tests: each device has its own
// temporary home, a fake node implementing NodeHost, and an Engine. Messages
// are queued and delivered by Pump() on the test thread (deterministic), or
// delivered at once on the sending thread (direct mode, for concurrency).
// Every send checks that the sending engine does not hold its lock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/fs.h"
#include "core/paths.h"
#include "sync/engine.h"
#include "sync/identity.h"
#include "sync/message.h"

namespace qb::sync::testing {

class FakeNetwork;

struct Sent {
  std::string from, to, type;
  std::string bytes;
};

class FakeNode final : public NodeHost, public EventSink {
 public:
  FakeNode(FakeNetwork& net, std::string name)
      : net_(net), name_(std::move(name)), id_(p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public())) {}

  void SetEngine(Engine* e) { engine_ = e; }
  FakeNetwork& net() { return net_; }
  const std::string& name() const { return name_; }
  const p2p::PeerId& id() const { return id_; }

  void BroadcastToPairedPeers(const std::string& bytes) override;
  bool IsConnected(const p2p::PeerId& peer) override;
  // The engine's events, kept with their string details.
  void Emit(std::string_view name, const Json& payload) override {
    EventDetails details;
    for (const auto& [k, v] : payload.items()) details[k] = v.is_string() ? v.get<std::string>() : v.dump();
    std::lock_guard g(mu_);
    events_.push_back({std::string(name), std::move(details)});
  }
  std::string HumanID() override { return HumanReadableID(id_); }
  p2p::PeerId PeerID() override { return id_; }
  Status SendToPeer(const p2p::PeerId& peer, const std::string& bytes) override;

  std::vector<std::pair<std::string, EventDetails>> Events() {
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(e.first);
    return out;
  }
  void ClearEvents() {
    std::lock_guard g(mu_);
    events_.clear();
  }

 private:
  FakeNetwork& net_;
  std::string name_;
  p2p::PeerId id_;
  Engine* engine_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<std::string, EventDetails>> events_;
};

// One device: a temporary home, its node and engine.
class Device {
 public:
  // `options` beyond home and clock (which the device sets) apply to every
  // engine it creates.
  Device(FakeNetwork& net, const std::string& name, const Clock& clock, EngineOptions options = {});
  ~Device();

  Engine& engine() { return *engine_; }
  FakeNode& node() { return node_; }
  const p2p::PeerId& id() const { return node_.id(); }
  std::string idText() const { return node_.id().ToString(); }
  const std::string& home() const { return home_; }
  std::string Abs(std::string_view rel) const { return Join(home_, rel); }
  // Writes HOME/rel (parents created) without telling the engine.
  std::string Write(std::string_view rel, std::string_view content) const {
    const std::string p = Abs(rel);
    EXPECT_TRUE(MakeDirs(Dir(p), 0755));
    EXPECT_TRUE(WriteFile(p, content, 0644));
    return p;
  }
  // Writes and reports the change, as the watcher would.
  void Edit(std::string_view rel, std::string_view content) { engine_->OnLocalFileChange(Write(rel, content)); }
  std::string Read(std::string_view rel) const {
    auto r = ReadFile(Abs(rel));
    return r ? *r : "<missing>";
  }
  bool Has(std::string_view rel) const { return Exists(Abs(rel)); }
  FileVersion Entry(const std::string& sync_path) { return engine_->GetState().files[sync_path]; }
  // Recreates the engine from the files on disk (a restart).
  void Restart(const Clock& clock);

 private:
  std::string home_;
  FakeNode node_;
  EngineOptions options_;
  std::unique_ptr<Engine> engine_;
};

class FakeNetwork {
 public:
  explicit FakeNetwork(bool direct = false) : direct_(direct) {}

  void Register(FakeNode* n) {
    std::lock_guard g(mu_);
    nodes_[n->id()] = n;
  }
  void Unregister(FakeNode* n) {
    std::lock_guard g(mu_);
    nodes_.erase(n->id());
  }
  void SetEngine(const p2p::PeerId& id, Engine* e) {
    std::lock_guard g(mu_);
    engines_[id] = e;
  }
  // Connections are symmetric; everyone is connected unless cut.
  void Disconnect(const p2p::PeerId& a, const p2p::PeerId& b) {
    std::lock_guard g(mu_);
    cut_.insert({a, b});
    cut_.insert({b, a});
  }
  void Reconnect(const p2p::PeerId& a, const p2p::PeerId& b) {
    std::lock_guard g(mu_);
    cut_.erase({a, b});
    cut_.erase({b, a});
  }
  bool Connected(const p2p::PeerId& a, const p2p::PeerId& b) {
    std::lock_guard g(mu_);
    return nodes_.contains(b) && !cut_.contains({a, b});
  }

  Status Send(const FakeNode& from, const p2p::PeerId& to, const std::string& bytes) {
    Engine* target = nullptr;
    {
      std::lock_guard g(mu_);
      auto m = DecodeMessage(bytes);
      std::string to_name = nodes_.contains(to) ? nodes_[to]->name() : to.ToString();
      log_.push_back({from.name(), to_name, m ? m->type : "?", bytes});
      if (!nodes_.contains(to) || cut_.contains({from.id(), to})) return Fail("open stream: not connected");
      if (!direct_) {
        queue_.push_back({from.id(), to, bytes});
        return {};
      }
      target = engines_[to];
    }
    if (target) target->HandleIncoming(from.id(), bytes);
    return {};
  }

  // Delivers queued messages until nothing is queued or running anywhere.
  void Pump() {
    for (int rounds = 0; rounds < 100000; ++rounds) {
      WaitAllTasks();
      Msg m;
      Engine* target = nullptr;
      {
        std::lock_guard g(mu_);
        if (queue_.empty()) return;
        m = std::move(queue_.front());
        queue_.pop_front();
        target = engines_[m.to];
      }
      if (target) target->HandleIncoming(m.from, m.bytes);
    }
    ADD_FAILURE() << "the network never went quiet";
  }

  // Waits until no engine has a background task; in direct mode tasks start
  // tasks on other engines, so passes repeat until one finds nothing.
  void WaitAllTasks() {
    for (;;) {
      std::vector<Engine*> es;
      {
        std::lock_guard g(mu_);
        for (auto& [id, e] : engines_) es.push_back(e);
      }
      size_t joined = 0;
      for (Engine* e : es) joined += e->WaitForBackgroundTasks();
      if (joined == 0) return;
    }
  }

  std::vector<Sent> Log() {
    std::lock_guard g(mu_);
    return log_;
  }
  // "from>to:type" for each message sent, in order.
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    for (auto& s : Log()) out.push_back(s.from + ">" + s.to + ":" + s.type);
    return out;
  }
  size_t Count(const std::string& type) {
    size_t n = 0;
    for (auto& s : Log()) n += s.type == type;
    return n;
  }
  void ClearLog() {
    std::lock_guard g(mu_);
    log_.clear();
  }

 private:
  struct Msg {
    p2p::PeerId from, to;
    std::string bytes;
  };
  bool direct_;
  std::mutex mu_;
  std::map<p2p::PeerId, FakeNode*> nodes_;
  std::map<p2p::PeerId, Engine*> engines_;
  std::set<std::pair<p2p::PeerId, p2p::PeerId>> cut_;
  std::deque<Msg> queue_;
  std::vector<Sent> log_;
};

inline void FakeNode::BroadcastToPairedPeers(const std::string& bytes) {
  if (engine_->LockHeldByCurrentThread()) {
    ADD_FAILURE() << name_ << ": broadcast while holding the engine lock";
    return;
  }
  for (const auto& p : engine_->GetPairedPeers()) {
    auto id = p2p::PeerId::Decode(p.id);
    if (!id || !IsConnected(*id)) continue;
    (void)SendToPeer(*id, bytes);
  }
}

inline bool FakeNode::IsConnected(const p2p::PeerId& peer) { return net_.Connected(id_, peer); }

inline Status FakeNode::SendToPeer(const p2p::PeerId& peer, const std::string& bytes) {
  if (engine_ && engine_->LockHeldByCurrentThread()) {
    ADD_FAILURE() << name_ << ": send while holding the engine lock";
    return Fail("lock held");
  }
  return net_.Send(*this, peer, bytes);
}

inline Device::Device(FakeNetwork& net, const std::string& name, const Clock& clock, EngineOptions options)
    : node_(net, name), options_(std::move(options)) {
  char tmpl[] = "/tmp/qbsync-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  if (!d) std::abort();
  home_ = d;
  net.Register(&node_);
  Restart(clock);
}

inline void Device::Restart(const Clock& clock) {
  if (engine_) engine_->WaitForBackgroundTasks();
  node_.net().SetEngine(node_.id(), nullptr);
  EngineOptions o = options_;
  o.home = home_;
  o.clock = &clock;
  o.events = &node_;
  engine_ = std::make_unique<Engine>(node_, std::move(o));
  node_.SetEngine(engine_.get());
  node_.net().SetEngine(node_.id(), engine_.get());
}

inline Device::~Device() {
  node_.net().SetEngine(node_.id(), nullptr);
  node_.net().Unregister(&node_);
  engine_.reset();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

}  // namespace qb::sync::testing
