/*
 * Runs port mapping rounds on one background thread and hands the resulting addresses to a
 * callback. Run() loops: MapAll() settles on a method and maps the ports one by one through
 * MapOne(), then Run() deletes what was not renewed, stores the new set and sleeps in WaitFor()
 * until a renewal or retry is due. Only that thread uses preferred_ and igd_ and writes mapped_;
 * mu_ lets Mappings() copy mapped_ from other threads and guards stop_. Stop() breaks the loop and
 * waits while Run() deletes what is left.
 */
#include "p2p/nat/portmap.h"

#include <algorithm>

#include "core/log.h"

namespace qb::p2p {

using namespace std::chrono_literals;

std::string_view MapMethodName(MapMethod m) {
  switch (m) {
    case MapMethod::kPcp: return "PCP";
    case MapMethod::kNatPmp: return "NAT-PMP";
    case MapMethod::kUpnp: return "UPnP";
  }
  return "?";
}

Result<Multiaddr> ExternalMultiaddr(const ActiveMapping& m) {
  std::string s = "/ip4/" + m.external_address + "/" + std::string(ProtocolName(m.local.protocol)) + "/" +
                  std::to_string(m.external_port);
  if (m.local.protocol == MapProtocol::kUdp) s += "/quic-v1";
  return Multiaddr::Parse(s);
}

namespace {

// Keeps the caller's order, which matters: MapAll() judges a method by the first port.
std::vector<PortToMap> TcpPorts(const std::vector<uint16_t>& ports) {
  std::vector<PortToMap> out;
  for (uint16_t p : ports) out.push_back({MapProtocol::kTcp, p});
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "; ") + p;
  return s;
}

}  // namespace

PortMapper::PortMapper(PortMapOptions opts, std::vector<uint16_t> tcp_ports, ChangeFn on_change)
    : PortMapper(std::move(opts), TcpPorts(tcp_ports), std::move(on_change)) {}

PortMapper::PortMapper(PortMapOptions opts, std::vector<PortToMap> ports, ChangeFn on_change)
    : opts_(std::move(opts)), ports_(std::move(ports)), on_change_(std::move(on_change)) {}

PortMapper::~PortMapper() { Stop(); }

// Call at most once: assigning to a std::thread that is still joinable terminates the process.
void PortMapper::Start() { thread_ = std::thread([this] { Run(); }); }

// Must not be called from on_change_: that callback runs on the mapper's thread, which cannot join
// itself. The join lasts until Run() has tried to delete each mapping.
void PortMapper::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_ && !thread_.joinable()) return;
    // Set under mu_ so that WaitFor() cannot check it, miss the notify and then sleep out its
    // whole wait, 3600 s for a granted 7200 s.
    stop_ = true;
  }
  stopper_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<ActiveMapping> PortMapper::Mappings() const {
  std::lock_guard lock(mu_);
  return mapped_;
}

bool PortMapper::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

// Takes no lock: only the mapper's thread calls it, and Run() does so once with mu_ already held,
// where locking again would deadlock. The pointer is good until mapped_ next changes.
const ActiveMapping* PortMapper::Held(const PortToMap& port, MapMethod method) const {
  for (const auto& m : mapped_)
    if (m.local == port && m.method == method) return &m;
  return nullptr;
}

Result<ActiveMapping> PortMapper::MapOne(MapMethod method, const PortToMap& port,
                                         const std::string& external_address) {
  // A renewal asks for what we hold, so the address peers know stays valid.
  const ActiveMapping* held = Held(port, method);
  // With nothing held, the external port asked for is the internal number itself. Held() matches
  // the method too, so a change of method starts from there again.
  const uint16_t want_port = held ? held->external_port : port.port;
  ActiveMapping out;
  out.local = port;
  out.method = method;
  switch (method) {
    case MapMethod::kPcp: {
      PcpRequest req;
      req.protocol = port.protocol;
      req.internal_port = port.port;
      req.external_port = want_port;
      if (held) req.external_address = held->external_address;
      req.lifetime = opts_.lifetime;
      // The gateway ties a PCP mapping to its nonce, so a request under a new one would not count
      // as a renewal.
      req.nonce = held ? held->nonce : NewPcpNonce();
      auto m = PcpMap(opts_, req, stopper_.get_token());
      if (!m) return std::unexpected(m.error());
      out.external_address = m->external_address;
      out.external_port = m->external_port;
      out.lifetime = m->lifetime;
      out.nonce = req.nonce;
      return out;
    }
    case MapMethod::kNatPmp: {
      auto m = NatPmpMap(opts_, port.protocol, port.port, want_port, opts_.lifetime, stopper_.get_token());
      if (!m) return std::unexpected(m.error());
      out.external_address = external_address;
      out.external_port = m->external_port;
      out.lifetime = m->lifetime;
      return out;
    }
    case MapMethod::kUpnp: {
      auto m = igd_->Map(port.protocol, port.port, want_port, opts_.lifetime);
      if (!m) return std::unexpected(m.error());
      out.external_address = external_address;
      out.external_port = m->external_port;
      out.lifetime = m->lease;
      return out;
    }
  }
  return Fail("port mapping: unknown method");
}

PortMapper::Round PortMapper::MapAll() {
  std::vector<MapMethod> order;
  if (preferred_) order.push_back(*preferred_);
  for (MapMethod m : {MapMethod::kPcp, MapMethod::kNatPmp, MapMethod::kUpnp})
    if (std::find(order.begin(), order.end(), m) == order.end()) order.push_back(m);

  std::vector<std::string> errors;  // of the methods that did not work
  const auto stop = stopper_.get_token();
  for (MapMethod method : order) {
    if (stop.stop_requested() || ports_.empty()) break;
    std::string external;
    if (method == MapMethod::kNatPmp) {
      auto ext = NatPmpExternalAddress(opts_, stop);
      if (!ext) {
        errors.push_back(ext.error());
        continue;
      }
      external = *ext;
    } else if (method == MapMethod::kUpnp) {
      if (!igd_) {
        auto igd = UpnpIgd::Find(opts_);
        if (!igd) {
          errors.push_back(igd.error());
          continue;
        }
        igd_ = std::move(*igd);
      }
      auto ext = igd_->ExternalAddress();
      if (!ext) {
        igd_.reset();  // look for it afresh next round
        errors.push_back(ext.error());
        continue;
      }
      external = *ext;
    }
    // The first port decides whether the gateway speaks this method.
    Round round;
    bool spoken = true;
    for (size_t i = 0; i < ports_.size() && !stop.stop_requested(); ++i) {
      auto m = MapOne(method, ports_[i], external);
      if (m) {
        round.mapped.push_back(std::move(*m));
        continue;
      }
      // A refusal of a later port does not change the method: with three ports and the second
      // refused, the round returns two mappings and one error, and Run() tries again within a
      // minute.
      round.errors.push_back(m.error());
      if (i == 0) {
        spoken = false;
        break;
      }
    }
    if (!spoken) {
      if (method == MapMethod::kUpnp) igd_.reset();
      errors.insert(errors.end(), round.errors.begin(), round.errors.end());
      continue;
    }
    // A stop in mid-loop also gets here, so the ports mapped so far reach Run() and are deleted
    // there.
    preferred_ = method;
    return round;
  }
  preferred_.reset();
  return Round{{}, std::move(errors)};
}

void PortMapper::Unmap(const ActiveMapping& m, const PortMapOptions& opts) {
  Status st;
  switch (m.method) {
    case MapMethod::kPcp: {
      PcpRequest req;
      req.protocol = m.local.protocol;
      req.internal_port = m.local.port;
      req.external_port = m.external_port;
      req.external_address = m.external_address;
      req.lifetime = 0;
      req.nonce = m.nonce;
      // No stop token is passed: at shutdown stopper_ has already fired, and an exchange with its
      // token would send nothing.
      if (auto r = PcpMap(opts, req); !r) st = std::unexpected(r.error());
      break;
    }
    case MapMethod::kNatPmp:
      if (auto r = NatPmpMap(opts, m.local.protocol, m.local.port, 0, 0); !r) st = std::unexpected(r.error());
      break;
    case MapMethod::kUpnp:
      // MapAll() may have dropped igd_ after a failed UPnP try, so the device is looked up again
      // to delete what it still holds.
      if (!igd_) {
        auto igd = UpnpIgd::Find(opts);
        if (!igd) {
          st = std::unexpected(igd.error());
          break;
        }
        igd_ = std::move(*igd);
      }
      st = igd_->Unmap(m.local.protocol, m.external_port);
      break;
  }
  if (st) {
    Logf("p2p: {} unmapped {} port {}", MapMethodName(m.method), ProtocolName(m.local.protocol), m.local.port);
  } else {
    Logf("p2p: {} could not unmap {} port {}: {}", MapMethodName(m.method), ProtocolName(m.local.protocol),
         m.local.port, st.error());
  }
}

void PortMapper::Run() {
  // Deletions get one quick try: they run when we are leaving or moving on.
  PortMapOptions quick = opts_;
  quick.tries = 1;
  std::string last_error;
  int failed_rounds = 0;
  for (;;) {
    Round round = MapAll();
    if (stopper_.stop_requested()) {
      // Whatever this round mapped is deleted below with the rest.
      std::lock_guard lock(mu_);
      for (auto& m : round.mapped)
        if (!Held(m.local, m.method)) mapped_.push_back(std::move(m));
      break;
    }
    // A mapping this round did not renew is deleted, unless the round got
    // nothing at all: then the gateway may just be unreachable for now, and
    // the records let the next round renew them (same PCP nonce) or Stop()
    // delete them.
    const bool keep_old = round.mapped.empty();
    // Read without mu_, as only this thread writes mapped_. Unmap() makes network calls, and
    // Mappings() need not wait for them.
    for (const auto& old : mapped_) {
      const bool renewed = std::any_of(round.mapped.begin(), round.mapped.end(), [&](const ActiveMapping& m) {
        return m.local == old.local && m.method == old.method;
      });
      if (!renewed && !keep_old) Unmap(old, quick);
    }
    // Must come before mapped_ is replaced below: Held() has to find the previous round's record,
    // so that only a new or changed address is logged.
    for (const auto& m : round.mapped) {
      const ActiveMapping* old = Held(m.local, m.method);
      if (old && old->external_address == m.external_address && old->external_port == m.external_port) continue;
      Logf("p2p: {} mapped {} port {} to {}:{} {}", MapMethodName(m.method), ProtocolName(m.local.protocol),
           m.local.port, m.external_address, m.external_port,
           m.lifetime > 0 ? "for " + std::to_string(m.lifetime) + " s" : std::string("permanently"));
    }
    const std::string err = Join(round.errors);
    // A repeated error text is logged once; a round without errors clears last_error, so the next
    // failure is logged again.
    if (!err.empty() && err != last_error) Logf("p2p: port mapping failed: {}", err);
    last_error = err;

    std::vector<Multiaddr> addrs;
    uint32_t shortest = 0;
    for (const auto& m : round.mapped) {
      if (auto ma = ExternalMultiaddr(m)) addrs.push_back(*ma);
      // A permanent mapping has lifetime 0, which in shortest means that nothing was mapped, so it
      // counts as the configured lifetime: 7200 gives a renewal after 3600 s. The floor of 2 keeps
      // the value nonzero and its half at 1.
      const uint32_t life = m.lifetime > 0 ? m.lifetime : std::max<uint32_t>(opts_.lifetime, 2);
      shortest = shortest == 0 ? life : std::min(shortest, life);
    }
    if (!keep_old) {
      std::lock_guard lock(mu_);
      mapped_ = std::move(round.mapped);
    }
    // Called without mu_, so the callback may call Mappings(). After a round that mapped nothing
    // it gets an empty list.
    if (on_change_) on_change_(addrs);
    // Renew at half the granted lifetime; retry failures after a minute,
    // and a network with no mapping service at all ever less often (each
    // round there ends in SSDP multicast).
    std::chrono::steady_clock::duration wait;
    if (shortest > 0) {
      failed_rounds = 0;
      // Lifetimes of 7200 and 600 give a wait of 300 s, cut to 60 s if some port failed.
      wait = std::chrono::seconds(std::max<uint32_t>(1, shortest / 2));
      if (!err.empty()) wait = std::min(wait, std::chrono::steady_clock::duration(60s));
    } else {
      // Failures 1 to 5 wait 1, 2, 4, 8 and 16 minutes; the cap at 5 also bounds the shift.
      failed_rounds = std::min(failed_rounds + 1, 5);
      wait = 60s * (1 << (failed_rounds - 1));  // up to 16 minutes
    }
    if (!WaitFor(wait)) break;
  }
  std::vector<ActiveMapping> done;
  {
    std::lock_guard lock(mu_);
    // Taken out first, so that mu_ is free during the network calls and Mappings() is empty from
    // here on.
    done.swap(mapped_);
  }
  for (const auto& m : done) Unmap(m, quick);
}

}  // namespace qb::p2p
