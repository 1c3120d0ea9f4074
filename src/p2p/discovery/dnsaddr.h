// Bootstrap peer lists: multiaddr texts ending in /p2p/<id>, each either a
// direct address ("/ip4/1.2.3.4/tcp/4001/p2p/Qm...") or a /dnsaddr name
// ("/dnsaddr/bootstrap.example/p2p/Qm...") that DNS TXT records of
// "_dnsaddr.<name>" ("dnsaddr=<multiaddr>") expand, possibly in several
// steps. Lookups go to the given DNS server, or to the system's resolvers
// (never when QUILLBAY_SANDBOX=1). Answers are bounded: depth, record count
// and the number of addresses taken from them.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"

namespace qb::p2p {

using AddrInfo = std::pair<PeerId, std::vector<Multiaddr>>;

struct DnsResolverOptions {
  // "127.0.0.1:5353": the one DNS server to ask (IPv4 only). Empty: the
  // system's resolvers from /etc/resolv.conf, when allowed below.
  std::string server;
  std::chrono::seconds timeout{5};
  // Off unless the caller allows it (never in sandbox mode): a lookup
  // without a server fails instead of leaving the machine.
  bool system_resolvers = false;
};

constexpr int kDnsaddrMaxDepth = 4;
constexpr size_t kDnsaddrMaxResults = 64;

// The TXT records of `name`, each record's strings joined.
Result<std::vector<std::string>> QueryTxt(const std::string& name, const DnsResolverOptions& opts);

// The non-dnsaddr addresses a /dnsaddr address stands for, each ending in
// /p2p/<id>. When `addr` names a peer, only that peer's addresses are kept.
Result<std::vector<Multiaddr>> ResolveDnsaddr(const Multiaddr& addr, const DnsResolverOptions& opts);

struct BootstrapList {
  std::vector<AddrInfo> peers;      // addresses without /p2p, grouped by peer in list order
  std::vector<std::string> errors;  // one line per entry that was skipped
};
BootstrapList ParseBootstrapPeers(const std::vector<std::string>& entries, const DnsResolverOptions& opts);

}  // namespace qb::p2p
